#pragma once
// A thread that does, after a while, what the threads of a process
// otherwise do in passing.
//
// Some work is left for whichever thread next passes a certain point: the
// Python references a runtime thread drops without the interpreter lock are
// released by the next thread that enters the driver holding it. A process
// that stops passing that point (it sleeps, waits in a blocking call, runs
// only other code) leaves that work, and whatever it holds on to, for as
// long as it does so. The backstop is one thread per process that does the
// work itself once nobody else has for a grace period: parked on a futex
// while nothing waits (no CPU, no timer), woken by the first thing queued
// where nothing waited, it then looks once per grace period and steps in
// only when the work still waits and nobody did any of it since its last
// look. A process whose threads pass that point all the time never needs
// it, and one whose work never waits never starts it.
//
// Nothing here takes a lock a fork could leave held: the thread parks on
// futex words of its own, and a forked child, which inherits none of the
// parent's threads, starts its own at the first thing it queues.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zun::core {

class Backstop {
public:
    // What is watched and done; the context is handed to both.
    struct Work {
        void* context = nullptr;
        // Whether anything waits. Any thread, without a lock, as a load
        // ordered after the queueing (sequentially consistent).
        bool (*waiting)(void* context) noexcept = nullptr;
        // Does what waits, on the backstop's thread. It may end that thread
        // by a forced unwinding, which it lets through: no backstop runs
        // again in the process then.
        void (*drain)(void* context) = nullptr;
    };

    constexpr Backstop(Work work, std::chrono::milliseconds grace) noexcept : work_(work), grace_(grace) {}
    Backstop(const Backstop&) = delete;
    Backstop& operator=(const Backstop&) = delete;

    // Something was queued where nothing waited. Any thread, lock-free and
    // never blocking: wakes the backstop only when it is parked, and starts
    // its thread at the first call of a process (a thread that cannot be
    // created is tried again at the next call). The object must outlive the
    // process's use of it: its thread refers to it until the end.
    void queued() noexcept;

    // Someone other than the backstop did what waited.
    void drained() noexcept { drains_.fetch_add(1, std::memory_order_relaxed); }

    // No drain begins from now on; returns once none is running. Any thread
    // but the backstop's own; whatever a running drain may wait for (a lock
    // it takes) must be free meanwhile, or this never returns.
    void stop() noexcept;

    // Whether this process's backstop thread is parked, waiting to be told
    // that something was queued. For tests.
    bool parked() const noexcept;

private:
    static constexpr std::uint32_t kAwake = 0;
    static constexpr std::uint32_t kParked = 1;

    void start(std::uint32_t pid) noexcept;
    void run();
    void park() noexcept;
    // Sleeps for the grace period; false once stopped.
    bool sleep_through_grace() noexcept;
    // Marks a drain of process `pid` as running; false, marking nothing,
    // once stopped.
    bool begin_drain(std::uint32_t pid) noexcept;
    void end_drain() noexcept;
    bool waiting() const noexcept { return work_.waiting(work_.context); }

    Work work_;
    std::chrono::milliseconds grace_;
    // The process whose backstop thread runs (or is being started).
    std::atomic<std::uint32_t> thread_pid_{0};
    std::atomic<std::uint32_t> state_{kAwake};
    std::atomic<std::uint32_t> stopped_{0};
    // The process id of a drain in progress, 0 for none: a child's copy of a
    // mark its parent's drain left names another process.
    std::atomic<std::uint32_t> draining_{0};
    std::atomic<std::uint64_t> drains_{0};
};

}  // namespace zun::core
