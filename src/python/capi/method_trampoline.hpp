#pragma once
// The interpreter-facing entry points of every member. Each one wraps a plain
// body function in the entry frame (guarded_entry) and, for members with
// parameters, extracts the arguments first. Bodies return a new reference, or
// nullptr with a Python exception set, and may throw.
//
//   PyObject* body(PyObject* self);                         // no-argument methods, getters, slots
//   PyObject* body(PyObject* self, const Args<N>& args);    // methods with parameters
//   int body(PyObject* self, PyObject* value);              // setters; 0 or -1

#include "python/capi/arg_parse.hpp"
#include "python/capi/entry_guard.hpp"

#include <tuple>

namespace zun::py {

template <PyObject* (*Body)(PyObject*)>
PyObject* noargs_trampoline(PyObject* self, PyObject* /*always null*/) {
    return guarded_entry<PyObject*>(nullptr, [self] { return Body(self); });
}

template <const auto& Sig, auto Body>
PyObject* fastcall_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        Args<std::tuple_size_v<decltype(Sig.names)>> parsed;
        if (!parse_arguments(Sig, args, PyVectorcall_NARGS(nargs), kwnames, parsed)) return nullptr;
        return Body(self, parsed);
    });
}

template <PyObject* (*Body)(PyObject*)>
PyObject* getter_trampoline(PyObject* self, void* /*closure*/) {
    return guarded_entry<PyObject*>(nullptr, [self] { return Body(self); });
}

template <int (*Body)(PyObject*, PyObject*)>
int setter_trampoline(PyObject* self, PyObject* value, void* /*closure*/) {
    return guarded_entry<int>(-1, [self, value] {
        if (value == nullptr) {
            PyErr_SetString(PyExc_AttributeError, "property has no deleter");
            return -1;
        }
        return Body(self, value);
    });
}

// tp_iter, tp_iternext, am_await.
template <PyObject* (*Body)(PyObject*)>
PyObject* unary_slot_trampoline(PyObject* self) {
    return guarded_entry<PyObject*>(nullptr, [self] { return Body(self); });
}

// The entry points come in several C types; a method table stores them all as
// PyCFunction, and the flags beside each one say how it is called.
template <class Function>
PyCFunction as_cfunction(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The body of __iter__ (and of __enter__ where it is the same function): the
// object itself.
inline PyObject* return_self(PyObject* self) { return Py_NewRef(self); }

}  // namespace zun::py
