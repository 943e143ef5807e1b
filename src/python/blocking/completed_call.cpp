#include "python/blocking/completed_call.hpp"

#include "common/forced_unwind.hpp"
#include "python/blocking/signal_probe.hpp"
#include "python/capi/arg_parse.hpp"
#include "python/capi/py_ref.hpp"

#include <string>

namespace zun::py {

namespace {

constexpr std::string_view kRaisedBeforeInterrupt =
    "interrupted once the call had completed: it had raised the exception in __context__";

// Runs the pending handlers with the call's own exception, if any, set
// aside. True with the handler's exception set (the call's as its context).
bool handler_raised() noexcept {
    PyObject* own = PyErr_GetRaisedException();
    if (!pending_handlers_raised_here()) {
        PyErr_SetRaisedException(own);
        return false;
    }
    if (own != nullptr) {
        PyObject* handler = PyErr_GetRaisedException();
        PyException_SetContext(handler, own);
        PyErr_SetRaisedException(handler);
    }
    return true;
}

void add_completed_note(std::string_view what) noexcept {
    try {
        add_exception_note(std::string(kCompletedBeforeInterrupt).append(what));
    } catch (...) {
        rethrow_if_forced_unwind();
        // Without memory for the note, the exception goes without it.
    }
}

}  // namespace

PyObject* hand_over(PyObject* result, std::string_view done) noexcept {
    const bool failed = result == nullptr;
    if (!handler_raised()) return result;
    if (failed) {
        add_exception_note(kRaisedBeforeInterrupt);
        return nullptr;
    }
    // Let go with the handler's exception set aside: what the result's
    // release runs must not meet it.
    PyObject* raised = PyErr_GetRaisedException();
    Py_DECREF(result);
    PyErr_SetRaisedException(raised);
    add_completed_note(done);
    return nullptr;
}

bool interrupted_once_done(std::string_view kept) noexcept {
    if (!handler_raised()) return false;
    add_completed_note(kept);
    return true;
}

}  // namespace zun::py
