#include "python/blocking/signal_probe.hpp"

#include "core/runtime/runtime.hpp"
#include "python/capi/py_ref.hpp"

#include <atomic>
#include <cstdint>

namespace zun::py {

namespace {

// threading's main thread, recorded once per process: a child forked from
// another thread has that thread as its main one.
std::atomic<std::uint32_t> g_main_pid{0};
std::atomic<unsigned long> g_main_ident{0};

enum class Lookup { found, unknown, raised };

// Asks threading, the first time in a process (signal_thread() answers
// from the record once there is one).
Lookup main_thread_ident(unsigned long& ident) noexcept {
    // What follows runs Python code, where pending handlers run too; run
    // them first, so that a Ctrl-C pressed as the call began surely ends it.
    // Whatever raises from here on is raised by the call: a handler's
    // exception is indistinguishable from any other, and must not be lost.
    if (PyErr_CheckSignals() != 0) return Lookup::raised;
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
    PyRef value = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
    if (!value) return Lookup::raised;
    // An int's conversion runs no Python code: its failure (an ident that
    // is no number) only means the thread cannot be told.
    const unsigned long found = PyLong_AsUnsignedLong(value.get());
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return Lookup::unknown;
    }
    g_main_ident.store(found, std::memory_order_relaxed);
    g_main_pid.store(core::current_pid(), std::memory_order_release);
    ident = found;
    return Lookup::found;
}

}  // namespace

KnownSignalThread known_signal_thread() noexcept {
    if (PyThreadState_GetInterpreter(PyThreadState_Get()) != PyInterpreterState_Main()) return KnownSignalThread::no;
    if (g_main_pid.load(std::memory_order_acquire) != core::current_pid()) return KnownSignalThread::unknown;
    return g_main_ident.load(std::memory_order_relaxed) == PyThread_get_thread_ident() ? KnownSignalThread::yes
                                                                                        : KnownSignalThread::no;
}

SignalThread signal_thread() noexcept {
    switch (known_signal_thread()) {
    case KnownSignalThread::no:
        return SignalThread::no;
    case KnownSignalThread::yes:
        return SignalThread::yes;
    case KnownSignalThread::unknown:
        break;
    }
    unsigned long main_ident = 0;
    switch (main_thread_ident(main_ident)) {
    case Lookup::found:
        return main_ident == PyThread_get_thread_ident() ? SignalThread::yes : SignalThread::no;
    case Lookup::unknown:
        return SignalThread::no;
    case Lookup::raised:
        break;
    }
    return SignalThread::raised;
}

bool pending_handlers_raised() noexcept { return PyErr_CheckSignals() != 0; }

bool pending_handlers_raised_here() noexcept {
    switch (signal_thread()) {
    case SignalThread::no:
        return false;
    case SignalThread::yes:
        return pending_handlers_raised();
    case SignalThread::raised:
        break;
    }
    return true;
}

bool SignalProbe::interrupted() {
    if (role_ == Role::idle) return false;
    GilAcquire lock;
    if (role_ == Role::ask_first) {
        switch (signal_thread()) {
        case SignalThread::no:
            role_ = Role::idle;
            return false;
        case SignalThread::raised:
            return true;
        case SignalThread::yes:
            role_ = Role::run_handlers;
            break;
        }
    }
    return PyErr_CheckSignals() != 0;
}

}  // namespace zun::py
