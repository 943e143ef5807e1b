#include "python/capi/arg_convert.hpp"

#include "python/capi/ordinary_error.hpp"

#include <cstring>

namespace zun::py {

void raise_not_instance(PyObject* obj, const char* expected) {
    if (obj == Py_None) {
        // "'NoneType' object" reads as if a class had been passed.
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return;
    }
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
    if (!name) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
}

std::optional<std::string> text_arg(PyObject* obj) {
    if (!PyUnicode_Check(obj)) {
        raise_not_instance(obj, "str");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

std::optional<long> bounded_long_arg(PyObject* obj, long min, long max) {
    const long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) return std::nullopt;
    if (value < min || value > max) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> u64_arg(PyObject* obj) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return std::nullopt;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::optional<bool> bool_arg(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    // NumPy's boolean scalar is what comparisons on arrays hand out; it is
    // not a bool subclass, so it is recognised by its type name.
    const char* name = Py_TYPE(obj)->tp_name;
    if (std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0) {
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) return std::nullopt;
        return truth == 1;
    }
    raise_not_instance(obj, "bool");
    return std::nullopt;
}

std::optional<double> float_arg(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
    return value;
}

std::optional<std::unordered_map<std::string, std::string>> str_dict_arg(PyObject* obj) {
    if (!PyDict_Check(obj)) {
        raise_not_instance(obj, "dict");
        return std::nullopt;
    }
    std::unordered_map<std::string, std::string> out;
    out.reserve(static_cast<std::size_t>(PyDict_Size(obj)));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(obj, &position, &key, &value)) {
        // The dict lends its items; a str subclass's __eq__ or __hash__ cannot
        // run here, so nothing mutates the dict while it is walked.
        auto key_text = text_arg(key);
        if (!key_text) return std::nullopt;
        auto value_text = text_arg(value);
        if (!value_text) return std::nullopt;
        out.insert_or_assign(std::move(*key_text), std::move(*value_text));
    }
    return out;
}

std::optional<std::vector<PyRef>> sequence_arg(PyObject* obj) {
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence here: pass a list or a tuple");
        return std::nullopt;
    }
    if (!PySequence_Check(obj)) {
        raise_not_instance(obj, "Sequence");
        return std::nullopt;
    }
    std::vector<PyRef> items;
    // Plain lists and tuples, the usual case, are read without an iterator:
    // the same items in the same order.
    if (PyTuple_CheckExact(obj)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(obj);
        items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) items.push_back(PyRef::borrow(PyTuple_GET_ITEM(obj, i)));
        return items;
    }
    if (PyList_CheckExact(obj)) {
        // Taking a reference runs no Python code, so the list cannot change
        // under the loop.
        const Py_ssize_t n = PyList_GET_SIZE(obj);
        items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) items.push_back(PyRef::borrow(PyList_GET_ITEM(obj, i)));
        return items;
    }
    const Py_ssize_t length = PySequence_Size(obj);
    if (length < 0) {
        if (!discard_ordinary_error()) return std::nullopt;  // otherwise only a capacity hint
    } else {
        items.reserve(static_cast<std::size_t>(length));
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
    if (!iterator) return std::nullopt;
    while (PyObject* item = PyIter_Next(iterator.get())) items.push_back(PyRef::steal(item));
    if (PyErr_Occurred()) return std::nullopt;
    return items;
}

std::optional<std::vector<std::string>> text_sequence_arg(PyObject* obj) {
    auto items = sequence_arg(obj);
    if (!items) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(items->size());
    for (const PyRef& item : *items) {
        auto text = text_arg(item.get());
        if (!text) return std::nullopt;
        texts.push_back(std::move(*text));
    }
    return texts;
}

}  // namespace zun::py
