#include "core/runtime/backstop.hpp"

#include "core/runtime/quiet_signals.hpp"
#include "core/runtime/runtime.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <exception>
#include <thread>

namespace zun::core {

namespace {

// Futexes rather than a mutex and a condition variable: a fork may come
// while any thread is inside queued() or stop(), and the child must find
// nothing held.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* timeout) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

void Backstop::queued() noexcept {
    const std::uint32_t pid = current_pid();
    if (thread_pid_.load(std::memory_order_acquire) != pid) start(pid);
    if (state_.load(std::memory_order_seq_cst) == kParked &&
        state_.exchange(kAwake, std::memory_order_seq_cst) == kParked)
        futex_wake_all(state_);
}

void Backstop::start(std::uint32_t pid) noexcept {
    std::uint32_t seen = thread_pid_.load(std::memory_order_acquire);
    do {
        if (seen == pid) return;  // another thread of this process starts it
    } while (!thread_pid_.compare_exchange_weak(seen, pid, std::memory_order_acq_rel, std::memory_order_acquire));
    if (stopped_.load(std::memory_order_seq_cst) != 0) return;
    // A child's copy of the state may read parked, for a thread it does not
    // have: the new thread starts awake and looks first.
    state_.store(kAwake, std::memory_order_seq_cst);
    try {
        QuietSignalsScope quiet;
        std::thread([this] { run(); }).detach();
    } catch (const std::exception&) {
        // No thread now; the next thing queued tries again.
        thread_pid_.store(0, std::memory_order_release);
    }
}

void Backstop::run() {
    const std::uint32_t pid = current_pid();
    for (;;) {
        if (stopped_.load(std::memory_order_seq_cst) != 0) return;
        if (!waiting()) {
            park();
            continue;
        }
        const std::uint64_t seen = drains_.load(std::memory_order_relaxed);
        if (!sleep_through_grace()) return;
        // Others did the work meanwhile: they will most likely go on doing
        // it, and what waits now waits for them, as it would without a
        // backstop. Looked at again after the next grace period.
        if (drains_.load(std::memory_order_relaxed) != seen || !waiting()) continue;
        if (!begin_drain(pid)) return;
        // Ended however the drain leaves, a forced unwinding included, so
        // that stop() never waits for a thread that is gone.
        struct DrainEnd {
            Backstop& backstop;
            ~DrainEnd() { backstop.end_drain(); }
        } end{*this};
        work_.drain(work_.context);
    }
}

void Backstop::park() noexcept {
    // Against queued(): either that call sees the thread parked and wakes
    // it, or this look sees what it queued.
    state_.store(kParked, std::memory_order_seq_cst);
    if (!waiting() && stopped_.load(std::memory_order_seq_cst) == 0) futex_wait(state_, kParked, nullptr);
    state_.store(kAwake, std::memory_order_seq_cst);
}

bool Backstop::sleep_through_grace() noexcept {
    const auto deadline = std::chrono::steady_clock::now() + grace_;
    for (;;) {
        if (stopped_.load(std::memory_order_seq_cst) != 0) return false;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        // Woken early by stop() or a stray wake-up; the loop tells which.
        futex_wait(stopped_, 0, &timeout);
    }
}

bool Backstop::begin_drain(std::uint32_t pid) noexcept {
    // Against stop(): either it sees this mark and waits for the drain, or
    // this look sees that it stopped.
    draining_.store(pid, std::memory_order_seq_cst);
    if (stopped_.load(std::memory_order_seq_cst) == 0) return true;
    end_drain();
    return false;
}

void Backstop::end_drain() noexcept {
    draining_.store(0, std::memory_order_seq_cst);
    futex_wake_all(draining_);
}

void Backstop::stop() noexcept {
    stopped_.store(1, std::memory_order_seq_cst);
    futex_wake_all(stopped_);
    if (state_.exchange(kAwake, std::memory_order_seq_cst) == kParked) futex_wake_all(state_);
    const std::uint32_t pid = current_pid();
    while (draining_.load(std::memory_order_seq_cst) == pid) futex_wait(draining_, pid, nullptr);
}

bool Backstop::parked() const noexcept {
    return thread_pid_.load(std::memory_order_acquire) == current_pid() &&
           state_.load(std::memory_order_seq_cst) == kParked;
}

}  // namespace zun::core
