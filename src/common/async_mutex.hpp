#pragma once
// An asynchronous first-in-first-out mutex for holding a resource across
// suspension points (a pinned connection, a COPY in flight).
//
// `co_await m.lock()` suspends until the lock is free and yields a guard that
// unlocks when it is destroyed. Waiters get the lock strictly in the order
// they asked for it: an unlock hands the lock straight to the oldest waiter,
// so a try_lock made meanwhile cannot overtake it. A waiter that is cancelled
// while queued leaves the queue without taking the lock; a waiter that was
// already handed the lock but whose completion never runs (its executor shut
// down, or its result discarded) passes the lock on when the guard it was
// given is destroyed.
//
// The mutex may be destroyed while guards are alive (they keep its state);
// waiters still queued then complete with operation_aborted.

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_waiter.hpp"

namespace zun {

namespace detail {
struct AsyncMutexState;
}

class AsyncMutexGuard {
public:
    AsyncMutexGuard() noexcept = default;
    AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
    AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
    ~AsyncMutexGuard();

    // False for an empty guard (moved from, unlocked, or the default value
    // of a cancelled lock).
    explicit operator bool() const noexcept { return state_ != nullptr; }

    // Unlocks before the guard's end; the guard is empty afterwards.
    void unlock() noexcept;

private:
    friend class AsyncMutex;

    explicit AsyncMutexGuard(std::shared_ptr<detail::AsyncMutexState> state) noexcept
        : state_(std::move(state)) {}

    std::shared_ptr<detail::AsyncMutexState> state_;
};

namespace detail {

struct AsyncMutexState {
    using LockWaiter = Waiter<NoPayload, AsyncMutexGuard>;

    std::mutex mutex;
    bool locked = false;  // while false, no waiter is queued
    WaiterQueue<LockWaiter> waiters;
};

}  // namespace detail

class AsyncMutex {
    using State = detail::AsyncMutexState;

public:
    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // The lock when it is free and nobody waits for it; otherwise nothing.
    std::optional<AsyncMutexGuard> try_lock();

    // Completes with the guard once the lock is this waiter's turn; a
    // cancelled wait completes with operation_aborted and an empty guard, and
    // the lock goes on to the next waiter. Signature:
    // void(error_code, AsyncMutexGuard).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto lock(Token&& token = {}) {
        using W = State::LockWaiter;
        return boost::asio::async_initiate<Token, W::signature>(
            [state = state_](auto handler) {
                using Outcome = W::outcome_type;
                State& s = *state;
                detail::start_wait<W>(
                    std::move(handler), s.mutex, s.waiters, state, {},
                    [&state](detail::NoPayload&, detail::Wakeups&) -> std::optional<Outcome> {
                        if (state->locked) return std::nullopt;
                        state->locked = true;
                        return Outcome(boost::system::error_code(), AsyncMutexGuard(state));
                    });
            },
            token);
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace zun
