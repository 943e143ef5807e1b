#pragma once
// The frame around every entry from the interpreter into the driver. C++
// exceptions must never unwind into the interpreter's C frames, so each entry
// catches everything and turns it into a Python exception: an error the body
// already raised stays as it is; anything else becomes the unexpected-failure
// exception, which derives from BaseException so that an `except Exception`
// in user code does not swallow a driver bug.

#include "common/forced_unwind.hpp"
#include "python/capi/py_ref.hpp"

#include <exception>
#include <utility>

namespace zun::py {

// Thrown by code deep inside a body to unwind to the entry once a Python
// exception has been set.
struct PythonErrorSet {};

// The class of the unexpected-failure exception (a new reference), created at
// first need and kept for the life of the process; nullptr with an exception
// set when it cannot be created.
PyObject* unexpected_failure_type() noexcept;

// Sets the Python exception for a C++ exception that escaped a body: the
// exception already set for PythonErrorSet, MemoryError for an exhausted
// allocator, otherwise the unexpected-failure exception with the failure's
// text. Ends the process if even that cannot be raised.
void raise_unexpected_failure(std::exception_ptr failure) noexcept;

// Sets the unexpected-failure exception with the given text.
void raise_unexpected_failure(const char* text) noexcept;

// Counts the thread's hold of the interpreter lock for the duration of an
// entry. A negative count means entering is prohibited on this thread.
class EntryScope {
public:
    EntryScope() noexcept : entered_(gil_hold_count >= 0) {
        if (entered_) ++gil_hold_count;
    }
    ~EntryScope() {
        if (entered_) --gil_hold_count;
    }
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;

    bool entered() const noexcept { return entered_; }

private:
    bool entered_;
};

// Runs `body` as an entry from the interpreter: returns its result, or
// `failure` (the interpreter's failure marker for this kind of entry) with a
// Python exception set. A forced unwind (thread cancellation, or the
// interpreter ending a thread at exit) must run to its end and is let through.
template <class Result, class Body>
Result guarded_entry(Result failure, Body&& body) {
    EntryScope scope;
    if (!scope.entered()) {
        raise_unexpected_failure("entering the driver is prohibited on this thread at this moment");
        return failure;
    }
    release_deferred();
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        rethrow_if_forced_unwind();
        raise_unexpected_failure(std::current_exception());
        return failure;
    }
}

}  // namespace zun::py
