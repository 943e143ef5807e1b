/*
 * Releases and hands on the asynchronous lock: a guard's unlock passes ownership to the oldest
 * queued waiter, or clears `locked` when none waits. Destroying the mutex aborts queued waiters,
 * and try_lock claims the lock only while it is free.
 */
#include "common/async_mutex.hpp"

#include <cassert>
#include <utility>

namespace zun {

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
        // Releases the lock this guard already holds before taking the other's, so that lock
        // passes on.
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutexGuard::~AsyncMutexGuard() { unlock(); }

void AsyncMutexGuard::unlock() noexcept {
    // Moving the state out empties the guard first, so a later unlock or the destructor does
    // nothing.
    std::shared_ptr<detail::AsyncMutexState> state = std::move(state_);
    if (!state) return;
    // Declared before the lock guard so that wake-ups are posted after the state mutex is
    // released.
    detail::Wakeups wake;
    std::lock_guard lock(state->mutex);
    assert(state->locked);
    // Ownership passes directly to the oldest waiter; the lock never looks
    // free in between.
    if (auto* w = state->waiters.pop_front())
        wake.push(w, boost::system::error_code(), AsyncMutexGuard(state));
    else
        state->locked = false;
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() {
    detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    state_->waiters.abort_all(wake);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    // Checking `locked` alone suffices: no waiter is queued while it is false.
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return AsyncMutexGuard(state_);
}

}  // namespace zun
