#include "python/capi/entry_guard.hpp"

#include <cstring>
#include <new>
#include <string>

namespace zun::py {

namespace {

// Kept for the life of the process, like the classes: instances raised in one
// module object must match the class seen through any other.
PyObject* failure_type = nullptr;

constexpr const char* kNoText = "unexpected failure in the driver (no message)";

[[noreturn]] void give_up() noexcept {
    Py_FatalError("django_zun: failed while raising an unexpected failure");
}

// Sets `type(text)`, keeping an exception that was already set as its
// context rather than losing it.
void set_with_context(PyObject* type, const char* text) {
    PyObject* previous = PyErr_GetRaisedException();
    PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    if (message == nullptr) {
        Py_XDECREF(previous);
        return;  // the decoding error (MemoryError) stays set
    }
    PyErr_SetObject(type, message);
    Py_DECREF(message);
    if (previous != nullptr) {
        PyObject* current = PyErr_GetRaisedException();
        PyException_SetContext(current, previous);  // steals `previous`
        PyErr_SetRaisedException(current);
    }
}

}  // namespace

PyObject* unexpected_failure_type() noexcept {
    if (failure_type == nullptr) {
        PyObject* created = PyErr_NewExceptionWithDoc(
            "django_zun._zun_driver.UnexpectedFailure",
            "A failure inside the driver that no caller can handle: a bug, not a database error.",
            PyExc_BaseException, nullptr);
        if (created == nullptr) return nullptr;
        // Creating the class may have let another thread create it first.
        if (failure_type == nullptr) {
            failure_type = created;
        } else {
            Py_DECREF(created);
        }
    }
    return Py_NewRef(failure_type);
}

void raise_unexpected_failure(const char* text) noexcept {
    PyObject* type = unexpected_failure_type();
    if (type == nullptr) give_up();
    set_with_context(type, text != nullptr && *text != '\0' ? text : kNoText);
    Py_DECREF(type);
}

void raise_unexpected_failure(std::exception_ptr failure) noexcept {
    // The entry lets a forced unwind through before capturing anything, so
    // `failure` never holds one and the catch-all below cannot swallow it.
    try {
        std::rethrow_exception(failure);
    } catch (const PythonErrorSet&) {
        if (!PyErr_Occurred()) raise_unexpected_failure("a Python error was reported but none was set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        raise_unexpected_failure(error.what());
    } catch (...) {
        raise_unexpected_failure(kNoText);
    }
}

}  // namespace zun::py
