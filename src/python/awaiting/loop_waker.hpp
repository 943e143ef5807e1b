#pragma once
// How finished operations reach the event loop they belong to.
//
// One LoopWaker per event loop (and process). A runtime task that has stored
// an outcome posts its awaitable here; the waker collects the awaitables
// that are ready and wakes the loop once for all of them: the first post
// after a drain signals the loop, later ones only join the batch. On the
// loop's thread, one callback then takes the whole batch and wakes each
// awaitable in turn, under the interpreter lock the loop holds anyway.
//
// The signal is an eventfd the loop watches with add_reader, so a runtime
// thread never takes the interpreter lock to wake a loop and never writes
// more than once per loop iteration. A loop without add_reader (no selector)
// is signalled instead by a job on the runtime's blocking pool that takes
// the lock once per batch and calls the loop's call_soon_threadsafe.
//
// A query's task may also post its awaitable before the outcome, when rows
// of the result have come ahead of it (post_early): the loop then makes
// their objects while the rest is on its way. Such a post holds no
// reference; it comes from the operation, which ends before the task posts
// the awaitable with its reference, so the awaitable lives at least until
// that later post, behind it in the same batch or in a later one, is drained.
// When that post cannot be queued, the early posts still waiting for it are
// taken out with it.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/capi/py_ref.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zun::py {

class LoopWaker;

// One awaited statement of a loop, counted by the loop's waker for as long
// as the mark lives (while the statement's outcome is awaited). Made and
// dropped under the interpreter lock.
class InFlight {
public:
    InFlight() noexcept = default;
    explicit InFlight(std::shared_ptr<LoopWaker> waker) noexcept;
    InFlight(InFlight&& other) noexcept = default;
    InFlight& operator=(InFlight&& other) noexcept {
        if (this != &other) {
            release();
            waker_ = std::move(other.waker_);
        }
        return *this;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { release(); }

private:
    void release() noexcept;
    std::shared_ptr<LoopWaker> waker_;
};

class LoopWaker : public std::enable_shared_from_this<LoopWaker> {
public:
    // What a drain does with each awaitable posted. Called on the loop thread
    // with the interpreter lock held. False, with the exception set, for an
    // exception that is to leave the loop's callback as asyncio lets it leave
    // a handle (SystemExit, KeyboardInterrupt); otherwise true, with no
    // exception set.
    using WakeFn = bool (*)(PyObject* awaitable);

    // The waker of `loop` in this process, made and hooked into the loop at
    // its first use. Requires the interpreter lock and, the first time, the
    // loop's own thread (add_reader). Empty with an exception set on failure.
    static std::shared_ptr<LoopWaker> for_loop(PyObject* loop, WakeFn wake);

    LoopWaker(const LoopWaker&) = delete;
    LoopWaker& operator=(const LoopWaker&) = delete;
    ~LoopWaker();

    // Hands over an awaitable whose outcome is ready; any thread, lock held
    // or not. Never fails: if the loop cannot be signalled, the awaitable
    // stays in the batch until the waker is retired; once it is, the
    // awaitable's reference is simply let go.
    void post(PyRef awaitable) noexcept;

    // Hands over an awaitable whose result has early rows to convert, by a
    // borrowed pointer (see above); any thread. A post that cannot be made
    // is simply lost: the rows then come with the outcome.
    void post_early(PyObject* awaitable) noexcept;

    // The loop was closed: nothing will drain this waker again. What waits in
    // its batch is let go, and so is whatever is posted from now on, so that
    // the awaitables (which hold their loop) do not keep the closed loop and
    // its selector alive for good, nor the outcomes nobody awaits that come
    // after the close. Called when the loop lets its reader go (at its
    // close, or its death), when the fallback's signal finds it closed or
    // gone, and for a closed loop found by a new loop's lookup. Requires the
    // interpreter lock; a forked child's copy is left alone.
    void retire() noexcept;

    // The loop-side callback: every awaitable posted so far is woken. False,
    // with the exception set, when a wake-up let one out; the awaitables
    // after it in the batch are then kept for the next drain, which is
    // signalled at once.
    bool drain();

    // The loop-side callback of a loop that polls (below): drains what is
    // ready and goes on polling until the deadline. As drain() for errors.
    bool poll();

    // Whether one statement alone is in flight on the loop (InFlight), and
    // no other thread of the process has started one on its own loop lately
    // (the loops then share the interpreter lock, and the loop's thread has
    // their work to wait for). Any thread; without the interpreter lock, a
    // hint that may be stale.
    bool alone_in_flight() const noexcept;

private:
    // One post: the awaitable's own reference, or an early post's borrowed
    // pointer.
    struct Posted {
        PyRef owned;
        PyObject* early = nullptr;
        PyObject* get() const noexcept { return early != nullptr ? early : owned.get(); }
    };

    LoopWaker(WakeFn wake, int event_fd) noexcept;
    friend class InFlight;

    void add(Posted posted) noexcept;
    void signal() noexcept;
    // Whether the loop may poll now (below), the turn aside.
    bool may_poll() const noexcept;
    // Keeps the loop polling this waker for kSpinBudget from now, when it
    // may and gets the process's turn.
    void keep_polling() noexcept;
    // The next poll, unless one is due already.
    void schedule_poll() noexcept;

    WakeFn wake_;
    // -1: the loop is signalled through call_soon_threadsafe.
    int event_fd_;
    // The process that made the waker. A forked child's copy neither drains
    // nor polls: its batch is the parent's, its lock may have been held by a
    // thread of the parent at the fork, and a read of the eventfd, which the
    // child shares, would take the parent's wake-up (a child that runs the
    // parent's loop still has the callbacks of its selector).
    std::uint32_t pid_;
    // Fallback mode only: a weak reference to the loop, and the drain
    // callable, a new one per signal, so that neither keeps the other alive.
    PyRef loop_weak_;

    std::mutex mutex_;
    std::vector<Posted> ready_;
    // Empty storage kept from an earlier batch for the next; the loop's
    // thread alone uses it, in drain().
    std::vector<Posted> spare_;
    // A signal is on its way and no drain has started since.
    bool armed_ = false;

    // With one statement in flight, the loop has nothing to do but wait for
    // it, and its selector sleeps: the wake-up of its thread when the
    // outcome comes (an interrupt to a halted CPU on a virtual machine)
    // is then paid before the outcome is converted and the next statement
    // sent, and so is the wake-up for each piece of a result that comes in
    // pieces (early rows). So for kSpinBudget after a statement starts, and
    // after each drain that woke early rows, the loop polls instead: a
    // callback it runs at each iteration (call_soon, which also keeps its
    // selector from waiting) drains what is ready. Other work on the loop
    // goes on as usual meanwhile. With more statements in flight the loop
    // is seldom idle and polls not at all, and so with loops in other
    // threads that run statements too (alone_in_flight). Nor does it poll
    // while a thread of the process is in a blocking call (that caller and
    // the runtime's workers poll then, and the loop's Python would hold up
    // the caller's conversions under the interpreter lock), nor while
    // another loop of the process polls: one turn for all of them, nor for
    // a while after polling threads keep being preempted. Only on machines
    // where spinning pays and while they have cores to spare, and only for
    // a loop signalled through its eventfd. Used under the interpreter lock
    // only; the count is changed under it too.
    PyRef poll_callable_;
    std::chrono::steady_clock::time_point poll_until_{};
    bool poll_scheduled_ = false;
    std::atomic<std::size_t> in_flight_{0};
    // Retired: posts are dropped.
    bool retired_ = false;
};

}  // namespace zun::py
