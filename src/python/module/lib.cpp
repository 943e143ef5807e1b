// The extension module: its definition and its one execution step. Importing
// it builds the classes (once per process) and nothing else: no thread, no
// runtime, no environment read. All of that waits for first use.

#include "python/awaiting/awaitable.hpp"
#include "python/classes/copy_in.hpp"
#include "python/classes/copy_out.hpp"
#include "python/conversions/encode_copy_chunk.hpp"
#include "python/capi/entry_guard.hpp"
#include "python/classes/py_driver.hpp"
#include "python/classes/transaction.hpp"

namespace zun::py {

namespace {

// Appends `name` to the module's __all__ (made an empty list first if the
// module has none) and sets the attribute.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
    // GetAttr gives a new reference, which the PyRef steals; a missing attribute sets
    // AttributeError.
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing __all__ is created; any other lookup error stays set and fails the
        // export.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        // The module keeps its own reference to the new list, so appending through `all` reaches
        // the module's __all__.
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    // A __all__ rebound to another type, a tuple say, is refused with TypeError rather than
    // replaced.
    if (!PyList_Check(all.get())) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'list'", Py_TYPE(all.get())->tp_name);
        return false;
    }
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
    return PyObject_SetAttr(module, text.get(), value) == 0;
}

// The Py_mod_exec step, run on each new module object: 0 is success, -1 failure with an exception
// set, and guarded_entry's fallback is -1.
int module_exec(PyObject* module) {
    return guarded_entry<int>(-1, [module]() -> int {
        if (!PyModule_Check(module)) {
            PyRef type_name = PyRef::steal(PyType_GetQualName(Py_TYPE(module)));
            // If the qualified name cannot be fetched, that call's own exception stays set, so -1
            // still comes with one.
            if (type_name) {
                PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'module'", type_name.get());
            }
            return -1;
        }
        struct Class {
            const char* name;
            PyTypeObject* (*type_object)();
        };
        // The order here is the order of names in __all__; a builder returning nullptr, with its
        // exception set, ends the step at once.
        static constexpr Class classes[] = {
            {"PgDriver", driver_type_object},   {"PgTransaction", transaction_type_object},
            {"PgCopyOut", copy_out_type_object}, {"PgCopyIn", copy_in_type_object},
            {"PgAwaitable", awaitable_type_object},
        };
        for (const Class& entry : classes) {
            PyTypeObject* type = entry.type_object();
            if (type == nullptr) return -1;
            if (!add_exported(module, entry.name, reinterpret_cast<PyObject*>(type))) return -1;
        }
        PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
        if (!module_name) return -1;
        // The function gets the module as its self and the module's name as its __module__;
        // `function` drops its reference once the module holds one.
        PyRef function = PyRef::steal(PyCFunction_NewEx(encode_copy_chunk_def(), module, module_name.get()));
        if (!function || !add_exported(module, "encode_copy_chunk", function.get())) return -1;
        return 0;
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// m_size 0: no per-module state is allocated.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_zun_driver",
    "The django_zun._zun_driver extension module, for standalone installs.\n"
    "\n"
    "The module name is unique to the package so that the exported\n"
    "initialisation symbol cannot collide with that of another extension\n"
    "module linked into the same library. Embedders that register the\n"
    "classes into a module of their own do not need this entry point.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace zun::py

// PyModuleDef_Init only hands the definition back; the interpreter then creates the module and
// runs module_exec.
PyMODINIT_FUNC PyInit__zun_driver(void) { return PyModuleDef_Init(&zun::py::module_def); }
