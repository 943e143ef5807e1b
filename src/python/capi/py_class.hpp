#pragma once
// The shape shared by the driver's five classes: an instance is the object
// header, the record of driver state it owns, and its access guard. Instances
// are made only by the driver (the classes have no constructor). Only
// PgAwaitable, which holds arbitrary Python objects as asyncio's futures do,
// takes part in cyclic garbage collection.

#include "python/capi/entry_guard.hpp"
#include "python/capi/hold_flag.hpp"
#include "python/capi/py_ref.hpp"

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace zun::py {

template <class Record>
struct PyInstance {
    PyObject ob_base;
    Record record;
    HoldFlag hold;
};

template <class Record>
PyInstance<Record>* instance_of(PyObject* object) noexcept {
    return reinterpret_cast<PyInstance<Record>*>(object);
}

// A new instance of `type` owning `record`; empty with the allocation's
// Python exception set on failure, in which case `record` is dropped here.
template <class Record>
PyRef make_instance(PyTypeObject* type, Record record) {
    // A throw between the allocation and the record's construction would leave
    // an object whose deallocation destroys a record that never existed.
    static_assert(std::is_nothrow_move_constructible_v<Record>);
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return {};
    auto* instance = instance_of<Record>(object);
    new (&instance->record) Record(std::move(record));
    new (&instance->hold) HoldFlag();
    return PyRef::steal(object);
}

// tp_dealloc of every class. The record's destructor may drop Python
// references, which must be released now rather than queued, so the
// deallocation counts as an entry.
template <class Record>
void dealloc_instance(PyObject* object) {
    EntryScope scope;
    PyTypeObject* type = Py_TYPE(object);
    // Out of the collector's sight before the record it would visit goes.
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(object);
    auto* instance = instance_of<Record>(object);
    instance->hold.~HoldFlag();
    instance->record.~Record();
    type->tp_free(object);
    // Instances of a heap type own a reference to it.
    Py_DECREF(type);
}

// The type object kept in `slot`, created from `spec` at first use and never
// released, so every module object made in the process (a re-import included)
// gets the same class. Borrowed; nullptr with an exception set when creation
// fails. Requires the interpreter lock.
//
// The classes are not tied to the module's name: they report "builtins" as
// their module. The interpreter takes a module only from a dotted spec name
// ("builtins.PgDriver") without a deprecation warning, so the type is renamed
// to the bare class name afterwards, which is also what the interpreter's own
// messages ("cannot create 'PgDriver' instances") then show.
inline PyTypeObject* class_object(PyTypeObject*& slot, PyType_Spec& spec) {
    if (slot != nullptr) return slot;
    PyObject* created = PyType_FromSpec(&spec);
    if (created == nullptr) return nullptr;
    if (const char* dot = std::strrchr(spec.name, '.')) {
        PyObject* bare = PyUnicode_FromString(dot + 1);
        if (bare == nullptr || PyObject_SetAttrString(created, "__name__", bare) < 0) {
            Py_XDECREF(bare);
            Py_DECREF(created);
            return nullptr;
        }
        Py_DECREF(bare);
    }
    // Building the type can run Python code and so let another thread
    // finish the same creation first; keep the one already published.
    if (slot != nullptr) {
        Py_DECREF(created);
    } else {
        slot = reinterpret_cast<PyTypeObject*>(created);
    }
    return slot;
}

// The flags of every class: no constructor, no subclass, no cyclic GC (the
// awaitable adds it).
inline constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace zun::py
