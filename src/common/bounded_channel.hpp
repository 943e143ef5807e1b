#pragma once
// A small first-in-first-out channel with a fixed capacity: one sender, one
// receiver.
//
// At most `capacity` items wait for the receiver; a send beyond that waits
// until the receiver takes one. Dropping the receiver makes every send fail at
// once (the sender then discards its item) and wakes a waiting sender;
// dropping the sender ends the receiver's stream after the queued items. A
// sender that ends the stream early may leave the receiver the cause
// (close_with).
//
// A sender that must not block on one receiver (a task serving several) uses
// try_send, and when it reports full keeps the item and waits with
// wait_ready() for room or for the receiver to go.
//
// Each end is used by one thread at a time. Waiting operations take any asio
// completion token (use_awaitable by default) and complete on the waiter's
// associated executor, never inline.

#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_waiter.hpp"
#include "common/channel_end.hpp"
#include "common/channel_error.hpp"
#include "common/error_source.hpp"
#include "common/result.hpp"

namespace zun {

namespace detail {

// Fixed-capacity ring. The capacities in use (one or two) live inside the
// channel state, so a channel costs one allocation.
template <class T>
class FixedRing {
    static constexpr std::size_t inline_capacity = 2;

public:
    explicit FixedRing(std::size_t capacity)
        : heap_(capacity > inline_capacity ? std::make_unique<std::optional<T>[]>(capacity)
                                           : nullptr),
          slots_(heap_ ? heap_.get() : inline_),
          capacity_(capacity) {}
    FixedRing(const FixedRing&) = delete;
    FixedRing& operator=(const FixedRing&) = delete;

    bool empty() const noexcept { return size_ == 0; }
    bool full() const noexcept { return size_ == capacity_; }

    void push_back(T&& item) {
        assert(!full());
        slots_[(head_ + size_) % capacity_].emplace(std::move(item));
        ++size_;
    }

    T pop_front() {
        assert(!empty());
        std::optional<T>& slot = slots_[head_];
        T item(std::move(*slot));
        slot.reset();
        head_ = (head_ + 1) % capacity_;
        --size_;
        return item;
    }

private:
    std::optional<T> inline_[inline_capacity];
    std::unique_ptr<std::optional<T>[]> heap_;
    std::optional<T>* slots_;
    std::size_t capacity_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

template <class T>
struct BoundedState {
    using ReceiveWaiter = Waiter<NoPayload, std::optional<T>>;
    using SendWaiter = Waiter<T, bool>;  // carries its item while parked
    using ReadyWaiter = Waiter<NoPayload, bool>;

    explicit BoundedState(std::size_t capacity) : queue(capacity) {}

    std::mutex mutex;
    FixedRing<T> queue;
    bool sender_gone = false;
    std::atomic<bool> receiver_gone{false};  // written under the mutex, read without it
    // Why the sender ended the stream early, if it said; under the mutex.
    std::shared_ptr<const ErrorSource> close_cause;
    WaiterQueue<ReceiveWaiter> receivers;
    WaiterQueue<SendWaiter> senders;
    WaiterQueue<ReadyWaiter> ready;

    // Parked sends keep their place: nothing overtakes them.
    bool has_room() const noexcept { return !queue.full() && senders.empty(); }

    enum class Put { sent, full, closed };

    // Moves from `item` only when it returns `sent`.
    Put put(T& item, Wakeups& wake) {
        if (receiver_gone.load(std::memory_order_relaxed)) return Put::closed;
        if (auto* w = receivers.pop_front()) {
            wake.push(w, boost::system::error_code(), std::optional<T>(std::move(item)));
            return Put::sent;
        }
        if (!has_room()) return Put::full;
        queue.push_back(std::move(item));
        return Put::sent;
    }

    std::optional<T> take(Wakeups& wake) {
        if (queue.empty()) return std::nullopt;
        std::optional<T> item(queue.pop_front());
        // The freed place goes to the oldest parked send; without one, the
        // sender waiting for room learns of it.
        if (auto* w = senders.pop_front()) {
            queue.push_back(std::move(w->payload));
            wake.push(w, boost::system::error_code(), true);
        } else {
            ready.complete_all(wake, boost::system::error_code(), true);
        }
        return item;
    }
};

}  // namespace detail

template <class T>
class BoundedReceiver;

template <class T>
class BoundedSender : public detail::ChannelEnd<detail::BoundedState<T>, BoundedSender<T>> {
    using State = detail::BoundedState<T>;
    using Base = detail::ChannelEnd<State, BoundedSender<T>>;
    friend Base;
    using Base::state_;
    using Put = typename State::Put;

public:
    BoundedSender() noexcept = default;
    BoundedSender(BoundedSender&&) noexcept = default;
    BoundedSender& operator=(BoundedSender&&) noexcept = default;
    ~BoundedSender() { release(); }

    // Queues the item if there is room. Moves from `item` only on success;
    // on failure the item stays with the caller.
    Result<void, TrySendError> try_send(T&& item) {
        if (!state_) return TrySendError::closed;
        detail::Wakeups wake;
        std::lock_guard lock(state_->mutex);
        switch (state_->put(item, wake)) {
            case Put::sent: return {};
            case Put::full: return TrySendError::full;
            case Put::closed: break;
        }
        return TrySendError::closed;
    }

    // Sends the item, waiting while the channel is full. Completes with true
    // once the item is queued, false when the receiver is gone (the item is
    // dropped), operation_aborted when cancelled (the item is dropped, nothing
    // was queued). Signature: void(error_code, bool).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto send(T item, Token&& token = {}) {
        using W = typename State::SendWaiter;
        return boost::asio::async_initiate<Token, typename W::signature>(
            [state = state_](auto handler, T item) {
                using Outcome = typename W::outcome_type;
                if (!state) {
                    detail::post_outcome(std::move(handler), Outcome());
                    return;
                }
                State& s = *state;
                detail::start_wait<W>(
                    std::move(handler), s.mutex, s.senders, state, std::move(item),
                    [&s](T& it, detail::Wakeups& wake) -> std::optional<Outcome> {
                        // A deferred send started after its sender was dropped.
                        if (s.sender_gone)
                            return Outcome(boost::asio::error::operation_aborted, false);
                        switch (s.put(it, wake)) {
                            case Put::sent: return Outcome(boost::system::error_code(), true);
                            case Put::closed: return Outcome(boost::system::error_code(), false);
                            case Put::full: break;
                        }
                        return std::nullopt;
                    });
            },
            token, std::move(item));
    }

    // Waits until a send would not have to wait. Completes with true when
    // there is room, false when the receiver is gone, operation_aborted when
    // cancelled. Takes nothing and reserves nothing. Signature:
    // void(error_code, bool).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto wait_ready(Token&& token = {}) {
        using Outcome = typename State::ReadyWaiter::outcome_type;
        return detail::async_wait_on(
            state_, &State::ready, Outcome(),
            [](State& s, detail::Wakeups&) -> std::optional<Outcome> {
                if (s.sender_gone) return Outcome(boost::asio::error::operation_aborted, false);
                if (s.receiver_gone.load(std::memory_order_relaxed)) return Outcome(boost::system::error_code(), false);
                if (s.has_room()) return Outcome(boost::system::error_code(), true);
                return std::nullopt;
            },
            std::forward<Token>(token));
    }

    // Whether a send now would neither wait nor fail: the receiver is there
    // and the channel has room. Room only grows until the next send of this
    // (the only) sender, so a try_send right after a true answer fails only
    // if the receiver went away meanwhile.
    bool has_room() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_gone.load(std::memory_order_relaxed) && state_->has_room();
    }

    // Drops this end as its destructor would, leaving `cause` for the
    // receiver to read once it has seen the end (close_cause).
    void close_with(std::shared_ptr<const ErrorSource> cause) {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->close_cause = std::move(cause);
        }
        release();
    }

    // True once the receiver is gone: sends fail from then on.
    bool is_closed() const noexcept {
        return !state_ || state_->receiver_gone.load(std::memory_order_acquire);
    }

private:
    template <class U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(std::size_t);

    explicit BoundedSender(std::shared_ptr<State> state) noexcept : Base(std::move(state)) {}

    void release() {
        if (!state_) return;
        {
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
            if (state_->queue.empty())
                state_->receivers.complete_all(wake, boost::system::error_code(), std::nullopt);
            state_->senders.abort_all(wake);
            state_->ready.abort_all(wake);
        }
        state_.reset();
    }
};

template <class T>
class BoundedReceiver : public detail::ChannelEnd<detail::BoundedState<T>, BoundedReceiver<T>> {
    using State = detail::BoundedState<T>;
    using Base = detail::ChannelEnd<State, BoundedReceiver<T>>;
    friend Base;
    using Base::state_;

public:
    BoundedReceiver() noexcept = default;
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&&) noexcept = default;
    ~BoundedReceiver() { release(); }

    // Completes with the next item, or an empty optional once the sender is
    // gone and everything has been taken. A cancelled wait completes with
    // operation_aborted and takes no item. Signature:
    // void(error_code, std::optional<T>).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto receive(Token&& token = {}) {
        using Outcome = typename State::ReceiveWaiter::outcome_type;
        return detail::async_wait_on(
            state_, &State::receivers, Outcome(),
            [](State& s, detail::Wakeups& wake) -> std::optional<Outcome> {
                // A deferred wait started after its receiver was dropped.
                if (s.receiver_gone.load(std::memory_order_relaxed))
                    return Outcome(boost::asio::error::operation_aborted, std::nullopt);
                if (auto item = s.take(wake)) return Outcome(boost::system::error_code(), std::move(item));
                if (s.sender_gone) return Outcome();
                return std::nullopt;
            },
            std::forward<Token>(token));
    }

    // What the sender left with close_with, or nullptr.
    std::shared_ptr<const ErrorSource> close_cause() const {
        if (!state_) return nullptr;
        std::lock_guard lock(state_->mutex);
        return state_->close_cause;
    }

    Result<T, TryReceiveError> try_receive() {
        if (!state_) return TryReceiveError::closed;
        detail::Wakeups wake;
        std::lock_guard lock(state_->mutex);
        if (auto item = state_->take(wake)) return std::move(*item);
        return state_->sender_gone ? TryReceiveError::closed : TryReceiveError::empty;
    }

private:
    template <class U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(std::size_t);

    explicit BoundedReceiver(std::shared_ptr<State> state) noexcept : Base(std::move(state)) {}

    // Queued items are destroyed with the receiver, outside the lock; parked
    // sends complete with false and drop their items on their own executors.
    void release() {
        if (!state_) return;
        std::vector<T> dropped;
        {
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone.store(true, std::memory_order_release);
            while (!state_->queue.empty()) dropped.push_back(state_->queue.pop_front());
            state_->senders.complete_all(wake, boost::system::error_code(), false);
            state_->ready.complete_all(wake, boost::system::error_code(), false);
            state_->receivers.abort_all(wake);
        }
        state_.reset();
    }
};

// `capacity` is the number of items that may wait for the receiver; at least 1.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
    assert(capacity > 0);
    auto state = std::make_shared<detail::BoundedState<T>>(capacity > 0 ? capacity : 1);
    return {BoundedSender<T>(state), BoundedReceiver<T>(std::move(state))};
}

}  // namespace zun
