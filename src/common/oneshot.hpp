#pragma once
// One value from one sender to one receiver, across threads and executors.
//
// The receiver waits for the value, or learns that the sender went away
// without sending. The sender can poll, or wait for, the receiver going away,
// which tells a task that nobody is interested in its outcome any more.
//
// Waiting operations take any asio completion token (use_awaitable by
// default) and complete on the waiter's associated executor, never inline.
// Each end may be used by one thread at a time.

#include <atomic>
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
struct OneshotState {
    using ReceiveWaiter = Waiter<NoPayload, std::optional<T>>;
    using ClosedWaiter = Waiter<NoPayload>;

    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;               // sent or dropped: nothing comes after `value`
    std::atomic<bool> receiver_gone{false};  // written under the mutex, read without it
    WaiterQueue<ReceiveWaiter> receivers;
    WaiterQueue<ClosedWaiter> closed_waiters;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender : public detail::ChannelEnd<detail::OneshotState<T>, OneshotSender<T>> {
    using State = detail::OneshotState<T>;
    using Base = detail::ChannelEnd<State, OneshotSender<T>>;
    friend Base;
    using Base::state_;

public:
    OneshotSender() noexcept = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;
    ~OneshotSender() { release(); }

    // Delivers the value and spends this end. Moves from `value` only when it
    // is delivered; returns false, leaving `value` alone, when the receiver is
    // gone or this end has already sent. Ignoring the result is fine when a
    // value nobody waits for may simply be dropped.
    bool send(T&& value) {
        if (!state_) return false;
        {
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone.load(std::memory_order_relaxed)) return false;
            state_->sender_done = true;
            if (auto* w = state_->receivers.pop_front())
                wake.push(w, boost::system::error_code(), std::optional<T>(std::move(value)));
            else
                state_->value.emplace(std::move(value));
            // A spent sender has nothing left to wait for.
            state_->closed_waiters.abort_all(wake);
        }
        state_.reset();
        return true;
    }

    // True once the receiver is gone (or this end is spent or empty): a value
    // sent now would be lost.
    bool is_closed() const noexcept {
        return !state_ || state_->receiver_gone.load(std::memory_order_acquire);
    }

    // Completes with no error once the receiver is gone; with
    // operation_aborted when cancelled or when this end sends or is dropped
    // meanwhile. Signature: void(error_code).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto closed(Token&& token = {}) {
        using Outcome = typename State::ClosedWaiter::outcome_type;
        return detail::async_wait_on(
            state_, &State::closed_waiters, Outcome(boost::asio::error::operation_aborted),
            [](State& s, detail::Wakeups&) -> std::optional<Outcome> {
                if (s.receiver_gone.load(std::memory_order_relaxed)) return Outcome();
                if (s.sender_done) return Outcome(boost::asio::error::operation_aborted);
                return std::nullopt;
            },
            std::forward<Token>(token));
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

    explicit OneshotSender(std::shared_ptr<State> state) noexcept : Base(std::move(state)) {}

    // Dropped without sending: the receiver sees the end.
    void release() {
        if (!state_) return;
        {
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            state_->sender_done = true;
            state_->receivers.complete_all(wake, boost::system::error_code(), std::nullopt);
            state_->closed_waiters.abort_all(wake);
        }
        state_.reset();
    }
};

template <class T>
class OneshotReceiver : public detail::ChannelEnd<detail::OneshotState<T>, OneshotReceiver<T>> {
    using State = detail::OneshotState<T>;
    using Base = detail::ChannelEnd<State, OneshotReceiver<T>>;
    friend Base;
    using Base::state_;

public:
    OneshotReceiver() noexcept = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() { release(); }

    // Completes with the value, or an empty optional when the sender went
    // away without sending (or the value was already taken). A cancelled wait
    // completes with operation_aborted and leaves the value for a later call.
    // Signature: void(error_code, std::optional<T>).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto receive(Token&& token = {}) {
        using Outcome = typename State::ReceiveWaiter::outcome_type;
        return detail::async_wait_on(
            state_, &State::receivers, Outcome(),
            [](State& s, detail::Wakeups&) -> std::optional<Outcome> {
                // A deferred wait started after its receiver was dropped.
                if (s.receiver_gone.load(std::memory_order_relaxed))
                    return Outcome(boost::asio::error::operation_aborted, std::nullopt);
                if (s.value) {
                    Outcome out(boost::system::error_code(), std::move(s.value));
                    s.value.reset();
                    return out;
                }
                if (s.sender_done) return Outcome();
                return std::nullopt;
            },
            std::forward<Token>(token));
    }

    Result<T, TryReceiveError> try_receive() {
        if (!state_) return TryReceiveError::closed;
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            T v(std::move(*state_->value));
            state_->value.reset();
            return v;
        }
        return state_->sender_done ? TryReceiveError::closed : TryReceiveError::empty;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

    explicit OneshotReceiver(std::shared_ptr<State> state) noexcept : Base(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::optional<T> dropped;  // destroyed after the unlock
        {
            detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone.store(true, std::memory_order_release);
            dropped = std::move(state_->value);
            state_->value.reset();
            state_->closed_waiters.complete_all(wake, boost::system::error_code());
            state_->receivers.abort_all(wake);
        }
        state_.reset();
    }
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(std::move(state))};
}

}  // namespace zun
