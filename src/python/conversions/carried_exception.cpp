/*
 * Wraps a Python exception in a ForeignException so the core can carry it unopened.
 * carry_exception takes a reference, and carried_object and raise_carried give back that same
 * object.
 */
#include "python/conversions/carried_exception.hpp"

#include "python/capi/py_ref.hpp"

#include <memory>
#include <utility>

namespace zun::py {

namespace {

class CarriedPyException final : public ForeignException {
public:
    explicit CarriedPyException(PyRef exception) noexcept : exception_(std::move(exception)) {}
    PyObject* get() const noexcept { return exception_.get(); }

private:
    PyRef exception_;  // dropped without the lock, its release is queued
};

}  // namespace

bool is_escape(PyObject* exception) noexcept {
    return exception != nullptr && PyExceptionInstance_Check(exception) &&
           !PyErr_GivenExceptionMatches(exception, PyExc_Exception);
}

ForeignExceptionPtr carry_exception(PyObject* exception) {
    return std::make_shared<const CarriedPyException>(PyRef::borrow(exception));
}

PyObject* carried_object(const ForeignException& carried) {
    // This cast holds only for carriers built by carry_exception; any other ForeignException must
    // not reach here.
    PyObject* exception = static_cast<const CarriedPyException&>(carried).get();
    Py_INCREF(exception);
    return exception;
}

// PyErr_SetRaisedException steals the new reference from carried_object, so the carrier keeps its
// own and can be raised again.
void raise_carried(const ForeignException& carried) { PyErr_SetRaisedException(carried_object(carried)); }

}  // namespace zun::py
