#include "python/conversions/python_buffer.hpp"

#include "python/conversions/cached_py_object.hpp"

namespace zun::py {

bool defines_python_buffer(PyTypeObject* type) {
    // A class defining __buffer__ gets the buffer slot; most objects stop here.
    if (type->tp_as_buffer == nullptr || type->tp_as_buffer->bf_getbuffer == nullptr) return false;
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return false;
    PyRef name = buffer_method_name.get();
    if (!name) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        // A class written in C has only C bases: the slot found from here on
        // is a C exporter's (bytearray's, under a subclass that defines none).
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) return false;
        PyObject* dict = base->tp_dict;
        if (dict == nullptr) continue;
        PyObject* found = PyDict_GetItemWithError(dict, name.get());
        // A slot wrapper is the entry Python 3.12 adds for a C type's slot.
        if (found != nullptr) return !PyObject_TypeCheck(found, &PyWrapperDescr_Type);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    return false;
}

}  // namespace zun::py
