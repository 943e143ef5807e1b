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

bool main_thread_ident(unsigned long& ident) noexcept {
    const std::uint32_t pid = core::current_pid();
    if (g_main_pid.load(std::memory_order_acquire) == pid) {
        ident = g_main_ident.load(std::memory_order_relaxed);
        return true;
    }
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
    PyRef value = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
    if (!value) {
        PyErr_Clear();
        return false;
    }
    const unsigned long found = PyLong_AsUnsignedLong(value.get());
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return false;
    }
    g_main_ident.store(found, std::memory_order_relaxed);
    g_main_pid.store(pid, std::memory_order_release);
    ident = found;
    return true;
}

}  // namespace

bool thread_runs_signal_handlers() noexcept {
    if (PyThreadState_GetInterpreter(PyThreadState_Get()) != PyInterpreterState_Main()) return false;
    unsigned long main_ident = 0;
    return main_thread_ident(main_ident) && main_ident == PyThread_get_thread_ident();
}

bool SignalProbe::interrupted() {
    GilAcquire lock;
    return PyErr_CheckSignals() != 0;
}

}  // namespace zun::py
