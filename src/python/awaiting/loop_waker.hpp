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

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/capi/py_ref.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zun::py {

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

    // The loop was closed: nothing will drain this waker again. What waits in
    // its batch is let go, and so is whatever is posted from now on, so that
    // the awaitables (which hold their loop) do not keep the closed loop and
    // its selector alive for good. Requires the interpreter lock.
    void retire() noexcept;

    // The loop-side callback: every awaitable posted so far is woken. False,
    // with the exception set, when a wake-up let one out; the awaitables
    // after it in the batch are then kept for the next drain, which is
    // signalled at once.
    bool drain();

private:
    LoopWaker(WakeFn wake, int event_fd) noexcept : wake_(wake), event_fd_(event_fd) {}
    void signal() noexcept;

    WakeFn wake_;
    // -1: the loop is signalled through call_soon_threadsafe.
    int event_fd_;
    // Fallback mode only: a weak reference to the loop, and the drain
    // callable, a new one per signal, so that neither keeps the other alive.
    PyRef loop_weak_;

    std::mutex mutex_;
    std::vector<PyRef> ready_;
    // Empty storage kept from an earlier batch for the next; the loop's
    // thread alone uses it, in drain().
    std::vector<PyRef> spare_;
    // A signal is on its way and no drain has started since.
    bool armed_ = false;
    // Retired: posts are dropped.
    bool retired_ = false;
};

}  // namespace zun::py
