#include "python/conversions/errors_to_py.hpp"

#include "python/conversions/carried_exception.hpp"

#include <memory>
#include <string_view>

namespace zun::py {

namespace {

PyObject* exception_class(core::DriverErrorKind kind) {
    switch (static_cast<std::uint8_t>(kind)) {
        case static_cast<std::uint8_t>(core::DriverErrorKind::Integrity):
            return PyExc_ValueError;
        case static_cast<std::uint8_t>(core::DriverErrorKind::Connection):
            return PyExc_ConnectionError;
        default:
            return PyExc_RuntimeError;
    }
}

// Each field is inserted on its own, so one that cannot be represented (a
// text that is not UTF-8) loses only its key, not the whole dictionary.
PyRef diagnostics_dict(const core::ServerErrorFields& fields) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        PyErr_Clear();
        return {};
    }
    fields.for_each([&](std::string_view key, std::optional<std::string_view> value) {
        if (!value) return;
        PyRef text = PyRef::steal(
            PyUnicode_DecodeUTF8(value->data(), static_cast<Py_ssize_t>(value->size()), nullptr));
        PyRef name = PyRef::steal(
            PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        if (!text || !name || PyDict_SetItem(dict.get(), name.get(), text.get()) < 0) PyErr_Clear();
    });
    return dict;
}

}  // namespace

PyRef driver_error_exception(core::DriverError&& error) {
    if (error.raised) return PyRef::steal(carried_object(*error.raised));
    // The message must always make it into the exception: bytes that are not
    // UTF-8 are replaced rather than lose the error.
    PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(
        error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "replace"));
    if (!message) return {};
    PyRef exception = PyRef::steal(PyObject_CallOneArg(exception_class(error.kind), message.get()));
    if (!exception) return {};
    std::unique_ptr<core::ServerErrorFields> fields = std::move(error.server_fields);
    if (fields) {
        PyRef diag = diagnostics_dict(*fields);
        if (diag && PyObject_SetAttrString(exception.get(), "pg_diag", diag.get()) < 0) PyErr_Clear();
    }
    return exception;
}

PyObject* db_error_to_py(core::DriverError&& error) {
    PyRef exception = driver_error_exception(std::move(error));
    if (exception) PyErr_SetRaisedException(exception.release());
    return nullptr;
}

void raise_text(PyObject* type, std::string_view text) {
    PyRef message = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) PyErr_SetObject(type, message.get());
}

}  // namespace zun::py
