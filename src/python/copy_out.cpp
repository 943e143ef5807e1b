/*
 * Defines PgCopyOut, a Python class that acts as both an iterator and a context manager. tp_iter
 * and __enter__ both go through return_self, so iter() and a with-block hand back the same object.
 * Each next() call goes through the tp_iternext slot, and close and __exit__ go through method
 * trampolines. The spec and the type pointer are passed to class_object by copy_out_type_object.
 */
#include "python/copy_out.hpp"

#include "python/method_trampoline.hpp"

namespace zun::py {

namespace {

// The three __exit__ parameters of the context-manager protocol, with underscore names because the
// body does not read them by name.
constexpr Signature<3> kExit{"PgCopyOut.__exit__", {"_exc_type", "_exc", "_tb"}};

PyMethodDef methods[] = {
    // Entering the context gives the iterator itself, as iter() does.
    {"__enter__", as_cfunction(noargs_trampoline<return_self>), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_cfunction(fastcall_trampoline<kExit, unimplemented_method<3>>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc, _tb)\n--\n\n"},
    {"close", as_cfunction(noargs_trampoline<unimplemented_noargs>), METH_NOARGS,
     "close($self)\n--\n\n"
     "Drop the in-flight stream and return the pool connection. Safe\n"
     "to call multiple times; subsequent ``__next__`` calls raise\n"
     "``StopIteration``."},
    {nullptr, nullptr, 0, nullptr},
};

// Both iteration slots use unary_slot_trampoline, because slots take plain C functions rather than
// PyMethodDef entries.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Streaming counterpart to ``cursor.copy()``. Each ``__next__`` call\n"
                    "pulls one CopyData chunk; rows aren't aligned to chunk boundaries,\n"
                    "so the Python wrapper handles line-splitting. EOF or close()\n"
                    "drops the inner session, returning the connection to the pool.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<CopyOutRecord>)},
    {Py_tp_methods, methods},
    {Py_tp_iter, reinterpret_cast<void*>(unary_slot_trampoline<return_self>)},
    {Py_tp_iternext, reinterpret_cast<void*>(unary_slot_trampoline<unimplemented_noargs>)},
    {0, nullptr},
};

// Instances have a fixed size, that of CopyOutObject; the dotted name gives module "builtins".
PyType_Spec spec = {
    "builtins.PgCopyOut",
    static_cast<int>(sizeof(CopyOutObject)),
    0,
    kClassFlags,
    slots,
};

PyTypeObject* copy_out_type = nullptr;

}  // namespace

PyTypeObject* copy_out_type_object() { return class_object(copy_out_type, spec); }

}  // namespace zun::py
