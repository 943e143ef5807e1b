#pragma once
// Polling for a moment before going to sleep.
//
// A thread that sleeps while the server works pays for its wake-up on top of
// the round trip: a futex or epoll wake, and on a virtual machine an
// interrupt to a halted CPU, which can cost more than the server's whole
// answer to a short query. Such an answer usually arrives within tens of
// microseconds, so a thread that keeps polling that long first often never
// sleeps at all.
//
// Polling burns a core while it lasts, hence the limits: only on machines
// with cores to spare, only while the machine has them to spare now (see
// cores_to_spare), for a short budget, and for a blocking caller only
// while it is the only thread of the process in a blocking call. Among many
// callers one polling thread saves little (the others sleep all the same)
// and costs the ones that work: it takes a core, or half of one from a
// sibling hardware thread, from whoever converts a result under the
// interpreter lock, and from the server and the workers. Every poll runs
// ready handlers only; a thread that finds none within the budget sleeps as
// before, so nothing waits longer than it would without polling.

#include <atomic>
#include <chrono>
#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace zun::core {

class TaskInbox;

// How long a thread polls before it sleeps.
inline constexpr std::chrono::microseconds kSpinBudget{100};

// One step of a spin: tells the processor the thread waits, which spares
// the other hardware thread of its core.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Whether polling can pay here: the machine has at least four hardware
// threads, so a polling thread leaves cores to the server and the workers.
bool spinning_pays() noexcept;

// Whether polling pays right now: spinning_pays(), and the machine is not
// busy, judged by how many threads the kernel has running or waiting to
// run (sampled at most every kLoadSamplePeriod by whichever thread asks).
// On a machine whose cores are all taken (a web server with a Python worker
// per core) a polling thread does not win its wake-up, it loses it: the
// time it burns counts against it with the scheduler, which then lets it
// wait behind the busy processes each time it wakes for real, and the
// thread it waits for (the server, a worker) finds no free core either. A
// thread that sleeps at once is woken ahead of them.
bool cores_to_spare() noexcept;

// How often the machine's load is looked at.
inline constexpr std::chrono::milliseconds kLoadSamplePeriod{10};

// Whether a machine of `cores` hardware threads with `runnable` threads
// running or waiting (the asking thread among them) still has cores to
// spare for polling: two left free, for the server and one more thread.
constexpr bool leaves_cores_free(unsigned runnable, unsigned cores) noexcept { return runnable + 2 <= cores; }

// The count of running or waiting threads in a /proc/loadavg line (its
// fourth field, before the slash), or -1 if the line has none.
long runnable_in_loadavg(const char* line, std::size_t size) noexcept;

// One worker's share of a count kept for all the runtime's workers: of those
// that found their context without work at their last look, or of those that
// poll. Only its own worker raises and lowers it.
class WorkerMark {
public:
    explicit WorkerMark(std::atomic<std::size_t>& total) noexcept : total_(total) {}
    WorkerMark(const WorkerMark&) = delete;
    WorkerMark& operator=(const WorkerMark&) = delete;
    ~WorkerMark() { set(false, std::memory_order_seq_cst); }

    void set(bool counted, std::memory_order order = std::memory_order_relaxed) noexcept {
        if (counted == counted_) return;
        counted_ = counted;
        if (counted)
            total_.fetch_add(1, order);
        else
            total_.fetch_sub(1, order);
    }

private:
    std::atomic<std::size_t>& total_;
    bool counted_ = false;
};

// Runs at most one ready handler of `ctx`, polling for one until `until`.
// Returns whether one ran. A stopped context ends the polling at once.
// `idle`, if given, is marked while a poll finds nothing. Tasks found in
// `inbox`, if given, are started on `ctx` and count as a handler run.
bool poll_one_until(boost::asio::io_context& ctx, std::chrono::steady_clock::time_point until,
                    WorkerMark* idle = nullptr, TaskInbox* inbox = nullptr);

// Marks the calling thread as inside a blocking call for its lifetime.
class BlockingCallPresence {
public:
    BlockingCallPresence() noexcept;
    BlockingCallPresence(const BlockingCallPresence&) = delete;
    BlockingCallPresence& operator=(const BlockingCallPresence&) = delete;
    ~BlockingCallPresence();
};

// How many threads are inside a blocking call right now.
unsigned blocking_calls_now() noexcept;

// The right of a blocking caller to poll its context before it sleeps, held
// by at most one thread of the process at a time. Taking it never waits:
// a thread that finds it taken simply sleeps.
class CallerSpinTurn {
public:
    CallerSpinTurn() noexcept;
    CallerSpinTurn(const CallerSpinTurn&) = delete;
    CallerSpinTurn& operator=(const CallerSpinTurn&) = delete;
    ~CallerSpinTurn();

    explicit operator bool() const noexcept { return held_; }

private:
    bool held_;
};

// One step of a blocking caller's wait on `ctx`: polls for a ready handler
// for at most the budget (and never past `deadline`) when polling pays, the
// caller is alone in a blocking call and the caller's turn is free. Returns
// whether a handler ran; if not, the caller goes on to sleep in the context.
bool caller_poll_before_sleep(boost::asio::io_context& ctx,
                              std::chrono::steady_clock::time_point deadline =
                                  std::chrono::steady_clock::time_point::max());

}  // namespace zun::core
