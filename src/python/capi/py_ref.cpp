#include "python/capi/py_ref.hpp"

#include "common/forced_unwind.hpp"
#include "core/runtime/backstop.hpp"
#include "python/capi/entry_guard.hpp"

#include <atomic>
#include <chrono>
#include <new>

namespace zun::py {

namespace {

struct DeferredNode {
    PyObject* object;
    DeferredNode* next;
};

// A lock-free stack rather than a mutex-guarded list: a process may fork while
// a runtime thread is pushing, and the child must not inherit a held lock.
// Draining swaps the whole stack out at once, so no node is ever popped
// singly and the stack cannot suffer from ABA.
std::atomic<DeferredNode*> deferred_head{nullptr};

bool anything_deferred(void* /*unused*/) noexcept {
    return deferred_head.load(std::memory_order_seq_cst) != nullptr;
}

// The backstop's release, on its own thread, which holds no thread state
// between releases. It never asks for the lock once the interpreter has
// begun to exit (stop_own_releases_at_exit); should it ask while the
// interpreter finalises all the same (its atexit callback was taken out),
// the interpreter ends the thread, and the unwinding touches nothing of
// Python.
void release_for_nobody(void* /*unused*/) {
    if (!interpreter_running()) return;
    PyGILState_STATE state{};
    try {
        state = PyGILState_Ensure();
    } catch (...) {
        rethrow_if_forced_unwind([] { thread_ending = true; });
        throw;
    }
    release_deferred();
    PyGILState_Release(state);
}

// A queued reference is released within about two of these periods when no
// thread holding the lock comes by, and a thread that enters the driver more
// often than that keeps the backstop from ever taking the lock. The
// statements of a busy program queue nothing: their awaitables are released
// by their loops.
constexpr std::chrono::milliseconds kReleaseGrace{10};

constinit core::Backstop backstop{core::Backstop::Work{nullptr, anything_deferred, release_for_nobody},
                                  kReleaseGrace};

PyObject* stop_backstop(PyObject* /*self*/, PyObject* /*unused*/) {
    return guarded_entry<PyObject*>(nullptr, [] {
        // A release in progress may be waiting for the lock this thread holds.
        {
            GilRelease released;
            backstop.stop();
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef stop_backstop_def = {"_zun_stop_own_releases", stop_backstop, METH_NOARGS, nullptr};

// The registration is copied with the interpreter into a forked child, and
// so is this flag; read and written under the lock.
bool stop_registered = false;

}  // namespace

void defer_decref(PyObject* object) noexcept {
    auto* node = new (std::nothrow) DeferredNode{object, nullptr};
    if (node == nullptr) {
        // Out of memory: leaking one reference is the only safe choice left
        // without the interpreter lock.
        return;
    }
    node->next = deferred_head.load(std::memory_order_relaxed);
    while (!deferred_head.compare_exchange_weak(node->next, node, std::memory_order_seq_cst,
                                                std::memory_order_relaxed)) {
    }
    if (node->next == nullptr) backstop.queued();
}

void release_deferred() noexcept {
    // The common case, nothing queued, costs one load.
    if (deferred_head.load(std::memory_order_relaxed) == nullptr) return;
    DeferredNode* node = deferred_head.exchange(nullptr, std::memory_order_acquire);
    if (node == nullptr) return;
    backstop.drained();
    // A release may run a finaliser that drops further references; those are
    // released directly, since this thread holds the lock.
    ++gil_hold_count;
    while (node != nullptr) {
        DeferredNode* next = node->next;
        Py_DECREF(node->object);
        delete node;
        node = next;
    }
    --gil_hold_count;
}

bool stop_own_releases_at_exit() {
    if (stop_registered) return true;
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    PyRef stop = PyRef::steal(PyCFunction_New(&stop_backstop_def, nullptr));
    if (!stop) return false;
    PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", stop.get()));
    if (!registered) return false;
    stop_registered = true;
    return true;
}

}  // namespace zun::py
