#pragma once
// An unbounded first-in-first-out channel: many senders, one receiver.
//
// Senders never wait: a send queues the item (or hands it straight to a
// suspended receiver) and returns. Items reach the receiver in the order the
// sends were made, whichever threads made them. The channel ends for the
// receiver once everything queued has been taken and either every sender is
// gone or the receiver closed it; senders see a closed or dropped receiver at
// once through is_closed(), and their sends fail from then on.
//
// Sender handles are copyable; one handle may be used by several threads at
// once. The receiver is used by one thread at a time. Waiting operations take
// any asio completion token (use_awaitable by default) and complete on the
// waiter's associated executor, never inline.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_waiter.hpp"
#include "common/channel_end.hpp"
#include "common/channel_error.hpp"
#include "common/result.hpp"

namespace zun {

namespace detail {

template <class T>
struct MpscState {
    using ReceiveWaiter = Waiter<NoPayload, std::optional<T>>;

    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 1;
    std::atomic<bool> closed{false};  // written under the mutex, read without it by senders
    WaiterQueue<ReceiveWaiter> receivers;

    bool ended() const noexcept {
        return queue.empty() && (senders == 0 || closed.load(std::memory_order_relaxed));
    }
};

}  // namespace detail

template <class T>
class MpscReceiver;

template <class T>
class MpscSender : public detail::ChannelEnd<detail::MpscState<T>, MpscSender<T>> {
    using State = detail::MpscState<T>;
    using Base = detail::ChannelEnd<State, MpscSender<T>>;
    friend Base;
    using Base::state_;

public:
    MpscSender() noexcept = default;
    MpscSender(const MpscSender& other) : Base(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    MpscSender(MpscSender&&) noexcept = default;
    MpscSender& operator=(const MpscSender& other) {
        if (this != &other) *this = MpscSender(other);
        return *this;
    }
    MpscSender& operator=(MpscSender&&) noexcept = default;
    ~MpscSender() { release(); }

    // Queues the item without waiting. Moves from `item` only when it is
    // queued; returns false, leaving `item` to the caller, once the channel is
    // closed.
    [[nodiscard]] bool send(T&& item) const {
        if (!state_) return false;
        detail::Wakeups wake;
        std::lock_guard lock(state_->mutex);
        if (state_->closed.load(std::memory_order_relaxed)) return false;
        if (auto* w = state_->receivers.pop_front())
            wake.push(w, boost::system::error_code(), std::optional<T>(std::move(item)));
        else
            state_->queue.push_back(std::move(item));
        return true;
    }

    // True once the receiver has closed the channel or is gone.
    bool is_closed() const noexcept {
        return !state_ || state_->closed.load(std::memory_order_acquire);
    }

private:
    template <class U>
    friend std::pair<MpscSender<U>, MpscReceiver<U>> make_mpsc_channel();

    explicit MpscSender(std::shared_ptr<State> state) noexcept : Base(std::move(state)) {}

    void release() {
        if (!state_) return;
        {
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0 && state_->queue.empty())
                state_->receivers.complete_all(wake, boost::system::error_code(), std::nullopt);
        }
        state_.reset();
    }
};

template <class T>
class MpscReceiver : public detail::ChannelEnd<detail::MpscState<T>, MpscReceiver<T>> {
    using State = detail::MpscState<T>;
    using Base = detail::ChannelEnd<State, MpscReceiver<T>>;
    friend Base;
    using Base::state_;

public:
    MpscReceiver() noexcept = default;
    MpscReceiver(MpscReceiver&&) noexcept = default;
    MpscReceiver& operator=(MpscReceiver&&) noexcept = default;
    ~MpscReceiver() { release(); }

    // Completes with the next item, or an empty optional once the channel has
    // ended. A cancelled wait completes with operation_aborted and takes no
    // item. Signature: void(error_code, std::optional<T>).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto receive(Token&& token = {}) {
        using Outcome = typename State::ReceiveWaiter::outcome_type;
        return detail::async_wait_on(
            state_, &State::receivers, Outcome(),
            [](State& s, detail::Wakeups&) -> std::optional<Outcome> {
                if (!s.queue.empty()) {
                    Outcome out(boost::system::error_code(), std::move(s.queue.front()));
                    s.queue.pop_front();
                    return out;
                }
                if (s.ended()) return Outcome();
                return std::nullopt;
            },
            std::forward<Token>(token));
    }

    Result<T, TryReceiveError> try_receive() {
        if (!state_) return TryReceiveError::closed;
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
            T item(std::move(state_->queue.front()));
            state_->queue.pop_front();
            return item;
        }
        return state_->ended() ? TryReceiveError::closed : TryReceiveError::empty;
    }

    // Refuses every later send; what is already queued can still be received.
    void close() {
        if (!state_) return;
        detail::Wakeups wake;
        std::lock_guard lock(state_->mutex);
        state_->closed.store(true, std::memory_order_release);
        if (state_->queue.empty())
            state_->receivers.complete_all(wake, boost::system::error_code(), std::nullopt);
    }

private:
    template <class U>
    friend std::pair<MpscSender<U>, MpscReceiver<U>> make_mpsc_channel();

    explicit MpscReceiver(std::shared_ptr<State> state) noexcept : Base(std::move(state)) {}

    // Items still queued are destroyed with the receiver, outside the lock.
    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            state_->closed.store(true, std::memory_order_release);
            dropped.swap(state_->queue);
            state_->receivers.abort_all(wake);
        }
        state_.reset();
    }
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc_channel() {
    auto state = std::make_shared<detail::MpscState<T>>();
    return {MpscSender<T>(state), MpscReceiver<T>(std::move(state))};
}

}  // namespace zun
