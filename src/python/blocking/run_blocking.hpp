#pragma once
// The frame of every blocking method: the operation runs to its end on the
// calling thread with the interpreter lock released, so other Python
// threads keep running while this one waits for the server.

#include "core/runtime/block_interrupt.hpp"
#include "core/runtime/runtime.hpp"
#include "python/capi/entry_guard.hpp"
#include "python/capi/py_ref.hpp"
#include "python/blocking/signal_probe.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace zun::py {

// Runs `op` on the runtime of the current process and returns its result.
// Called with the interpreter lock held and returns with it held again,
// also when the operation fails unexpectedly (the failure then goes on to
// the caller). `op` and what it captured must hold no Python object: it
// runs, and is destroyed, without the lock. The runtime is selected after
// the lock is released, so a first-time build does not hold up other threads.
//
// On the thread that runs signal handlers, a handler that raises while the
// call waits gives the operation up (signal_probe.hpp): its statement is
// cancelled, its connection discarded, and PythonErrorSet carries the
// handler's exception to the entry. The handlers pending as the operation
// is about to start run first (a Ctrl-C pressed before the call, or while
// its arguments were converted): one that raises ends the call before
// anything is sent, since its caller will believe nothing happened.
// Calls that only clean up (close, abort, release) pass `leave_to_the_wait`:
// a Ctrl-C pending as a `finally` block closes things must not leave them
// open; the handler then runs at the wait's first check, as before.
enum class PendingSignals { stop_the_call, leave_to_the_wait };

template <class T>
T run_blocking(boost::asio::awaitable<T> op, PendingSignals pending = PendingSignals::stop_the_call) {
    const SignalThread thread = signal_thread();
    if (thread == SignalThread::raised) throw PythonErrorSet{};
    if (thread == SignalThread::no) {
        GilRelease released;
        return core::shared_runtime().block_on(std::move(op));
    }
    if (pending == PendingSignals::stop_the_call && pending_handlers_raised()) throw PythonErrorSet{};
    SignalProbe probe;
    try {
        GilRelease released;
        return core::shared_runtime().block_on(std::move(op), &probe);
    } catch (const core::BlockInterrupted&) {
        throw PythonErrorSet{};
    }
}

}  // namespace zun::py
