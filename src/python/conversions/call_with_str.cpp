/*
 * Decodes text strictly as UTF-8 into a str, then calls the callable with that str as its sole
 * argument.
 */
#include "python/conversions/call_with_str.hpp"

namespace zun::py {

PyRef call_with_str(std::string_view text, PyObject* callable) {
    PyRef argument =
        PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    if (!argument) return {};
    return PyRef::steal(PyObject_CallOneArg(callable, argument.get()));
}

}  // namespace zun::py
