#pragma once
// Ownership of Python references across threads that may or may not hold the
// interpreter lock.
//
// The runtime's worker threads end up owning Python references (an awaitable
// and its loop travel with the task that wakes them), and they must never
// touch a reference count without the lock. So every thread counts how many
// times it has entered the binding with the lock held; a PyRef dropped on a
// thread whose count is zero is queued instead of released, and the queue is
// emptied by the next thread that enters a member or takes the lock back
// after a blocking wait. When nobody has done so for a short while (the
// process sleeps, waits in a blocking call, or runs only other Python code),
// a thread of the driver's own takes the lock and empties it: what the last
// reference holds (an outcome nobody awaits, with all its rows) is given
// back soon after the runtime thread lets it go, not at the process's next
// call into the driver.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/capi/gil_handover.hpp"

#include <utility>

namespace zun::py {

// Times the current thread has entered the binding with the interpreter lock
// held and not yet left. Zero while the thread waits with the lock released;
// negative while entering is prohibited on this thread.
inline thread_local int gil_hold_count = 0;

inline bool thread_holds_gil() noexcept { return gil_hold_count > 0; }

// Set once the interpreter has begun ending this thread (it asked for the
// lock while the interpreter finalises): the unwinding that follows must
// neither take the lock back nor hand it over, since neither is possible.
inline thread_local bool thread_ending = false;

// Whether the thread runs with its interpreter thread state, as it does
// exactly while it holds the lock. The hold count alone is not enough: a call
// into Python made inside an entry may lose the lock for good, when a daemon
// thread asks for it back while the interpreter exits and is ended by an
// unwinding through the driver's frames (before or after the main thread has
// finished finalising); the references those frames drop must then be
// queued, never released. PyGILState_Check answers yes once the interpreter
// has gone, so the thread state itself is asked.
inline bool thread_state_is_current() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// Whether the interpreter runs and is not finalising: a thread that asks
// for the lock while it finalises is ended on the spot, and once it has
// finalised nothing of it may be touched. Any thread.
inline bool interpreter_running() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

// Queues a reference to be released the next time some thread holds the lock.
// Safe on any thread, lock held or not.
void defer_decref(PyObject* object) noexcept;

// Releases every queued reference. Requires the interpreter lock.
void release_deferred() noexcept;

// Registers with `atexit` the end of the releases by the driver's own
// thread: from the interpreter's exit on, only threads that hold the lock
// release the queue. Once per process, at the first connect (importing the
// module imports nothing); requires the lock. False with the exception set
// when it cannot be registered.
bool stop_own_releases_at_exit();

// One owned (strong) reference, or none. Dropping it without the lock queues
// the release, so a PyRef may travel through runtime tasks.
class PyRef {
public:
    PyRef() noexcept = default;

    // Takes over a reference the caller owns (a "new reference" result).
    static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
    // Takes a new reference to a borrowed object. Requires the lock.
    static PyRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { reset(); }

    // A second owned reference to the same object. Requires the lock.
    PyRef clone() const noexcept { return borrow(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Gives up ownership: the caller now owns the reference (to return it to
    // the interpreter, for instance).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

    void reset() noexcept {
        PyObject* object = std::exchange(object_, nullptr);
        if (object == nullptr) return;
        if (thread_holds_gil() && thread_state_is_current()) {
            Py_DECREF(object);
        } else {
            defer_decref(object);
        }
    }

private:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// Releases the interpreter lock for its lifetime, as around every blocking
// wait. The thread's hold count reads zero meanwhile, so references dropped
// during the wait are queued; taking the lock back releases the queue. The
// lock is taken back in the line of gil_handover, which keeps it from lying
// unused between holders while many threads come back from the server.
//
// Taking the lock back may end the thread instead: a daemon thread that
// returns while the interpreter finalises is unwound by the interpreter
// (pthread_exit). That unwinding must be able to leave the destructor, so
// the destructor is not noexcept; a noexcept one would abort the process.
class GilRelease {
public:
    GilRelease() noexcept : saved_count_(std::exchange(gil_hold_count, 0)), state_(PyEval_SaveThread()) {
        gil_handover().released(std::exchange(gil_taken_at, {}));
    }
    ~GilRelease() noexcept(false) {
        if (thread_ending) return;
        gil_taken_at = gil_handover().take([this] { PyEval_RestoreThread(state_); });
        gil_hold_count = saved_count_;
        release_deferred();
    }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    int saved_count_;
    PyThreadState* state_;
};

// Takes the interpreter lock on a thread that may not hold it (a runtime
// thread calling into Python) for its lifetime. Not noexcept, for the
// reason GilRelease's destructor is not.
class GilAcquire {
public:
    GilAcquire() : state_(PyGILState_Ensure()) { ++gil_hold_count; }
    ~GilAcquire() {
        --gil_hold_count;
        PyGILState_Release(state_);
    }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace zun::py
