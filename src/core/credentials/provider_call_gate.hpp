#pragma once
// Whether a provider call may still begin. A provider passes the gate at the
// point where its own code would begin (for a Python provider: once it holds
// the interpreter lock, just before the user's callable runs); closing the
// gate is how a driver being closed keeps every later call from beginning.
//
// The gate is a mutex held only for the check or the close, never across the
// provider's work: a call that passed it before the close is in flight and is
// not waited for (it may never return), while one that comes to it after the
// close never begins.

#include <atomic>
#include <mutex>

namespace zun::core {

class ProviderCallGate {
public:
    // True when the call may begin: the gate is not closed.
    bool enter() {
        std::lock_guard guard(mutex_);
        return !closed_.load(std::memory_order_relaxed);
    }

    // Once this returns, no enter() answers true again.
    void close() {
        std::lock_guard guard(mutex_);
        closed_.store(true, std::memory_order_release);
    }

    // A cheap read for the early-outs around a call; enter() decides.
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace zun::core
