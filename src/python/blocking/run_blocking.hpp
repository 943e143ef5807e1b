#pragma once
// The frame of every blocking method: the operation runs to its end on the
// calling thread with the interpreter lock released, so other Python
// threads keep running while this one waits for the server.

#include "core/runtime/block_interrupt.hpp"
#include "core/runtime/runtime.hpp"
#include "python/capi/arg_parse.hpp"
#include "python/capi/entry_guard.hpp"
#include "python/capi/py_ref.hpp"
#include "python/blocking/signal_probe.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <exception>
#include <string_view>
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
// Calls that only clean up (close, abort, rollback, release) pass
// `leave_to_the_wait`: a Ctrl-C pending as an `except` or `finally` block
// cleans up must not leave things open or locked. Nothing runs pending
// handlers before such a call's operation, not even the first look-up of
// the thread (which runs Python code): a cleanup done within the wait's
// first period returns, and Python raises the pending exception right
// after; a longer one meets the handler at the wait's first check.
enum class PendingSignals { stop_the_call, leave_to_the_wait };

namespace detail {

template <class T>
T block_with_probe(boost::asio::awaitable<T> op, SignalProbe& probe) {
    try {
        GilRelease released;
        return core::shared_runtime().block_on(std::move(op), &probe);
    } catch (const core::BlockInterrupted&) {
        throw PythonErrorSet{};
    }
}

template <class T>
T block_without_probe(boost::asio::awaitable<T> op) {
    GilRelease released;
    return core::shared_runtime().block_on(std::move(op));
}

}  // namespace detail

template <class T>
T run_blocking(boost::asio::awaitable<T> op, PendingSignals pending = PendingSignals::stop_the_call) {
    if (pending == PendingSignals::leave_to_the_wait) {
        const KnownSignalThread known = known_signal_thread();
        if (known == KnownSignalThread::no) return detail::block_without_probe(std::move(op));
        SignalProbe probe(known == KnownSignalThread::yes);
        return detail::block_with_probe(std::move(op), probe);
    }
    const SignalThread thread = signal_thread();
    if (thread == SignalThread::raised) throw PythonErrorSet{};
    if (thread == SignalThread::no) return detail::block_without_probe(std::move(op));
    if (pending_handlers_raised()) throw PythonErrorSet{};
    SignalProbe probe;
    return detail::block_with_probe(std::move(op), probe);
}

// run_blocking for an operation that sets `sent` once it has sent what
// decides its outcome (a COMMIT, a COPY's end): a call given up after that
// raises with `note`, since the server may have carried it out. Read as
// soon as the call is given up, without waiting for the operation to unwind.
template <class T>
T run_blocking_noting_if_sent(boost::asio::awaitable<T> op, const std::atomic<bool>& sent, std::string_view note,
                              PendingSignals pending = PendingSignals::stop_the_call) {
    try {
        return run_blocking(std::move(op), pending);
    } catch (const PythonErrorSet&) {
        if (sent.load(std::memory_order_acquire)) add_exception_note(note);
        throw;
    }
}

// A cleanup that must happen even when a signal handler ends its wait (a
// COPY's close waiting for another thread's step): `make_operation()` runs
// under run_blocking as a cleanup call, and, given up, once more as a task
// on the runtime, which carries it out once what it waited for is over,
// while the call raises the handler's exception.
template <class MakeOperation>
void run_cleanup_blocking(MakeOperation make_operation) {
    try {
        run_blocking(make_operation(), PendingSignals::leave_to_the_wait);
    } catch (const PythonErrorSet&) {
        try {
            core::shared_runtime().spawn(make_operation());
        } catch (const std::exception&) {
            // Without it the operation's subject goes with its last handle.
        }
        throw;
    }
}

}  // namespace zun::py
