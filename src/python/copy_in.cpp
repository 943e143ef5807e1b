/*
 * Defines the Python class PgCopyIn through a type spec built from two static tables. The method
 * table sends each method through a trampoline: the fastcall trampoline is given a Signature for
 * argument names and errors, and the no-argument methods use noargs_trampoline. The slot table
 * adds the class docstring, the instance deallocator for CopyInRecord and the method table.
 * copy_in_type_object hands the spec and the module-level type pointer to class_object.
 */
#include "python/copy_in.hpp"

#include "python/method_trampoline.hpp"

namespace zun::py {

namespace {

// The qualified name and the one parameter name that the trampoline uses for this method;
// write_sync has its own Signature so that its errors name it.
constexpr Signature<1> kWrite{"PgCopyIn.write", {"data"}};
constexpr Signature<1> kWriteSync{"PgCopyIn.write_sync", {"data"}};

// The fastcall trampolines receive the vector calling convention with keyword names; the
// argument-free methods are registered with METH_NOARGS instead.
constexpr auto kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Each docstring opens with "name($self, ...)\n--\n\n", the form from which CPython derives
// __text_signature__. The table must end with the all-null entry.
PyMethodDef methods[] = {
    {"write", as_cfunction(fastcall_trampoline<kWrite, unimplemented_method<1>>), kFastcall,
     "write($self, data)\n--\n\nSend one chunk of encoded COPY body. Awaitable; resolves to None."},
    {"finish", as_cfunction(noargs_trampoline<unimplemented_noargs>), METH_NOARGS,
     "finish($self)\n--\n\nComplete the COPY. Awaitable; resolves to the server row count."},
    {"write_sync", as_cfunction(fastcall_trampoline<kWriteSync, unimplemented_method<1>>), kFastcall,
     "write_sync($self, data)\n--\n\nBlocking `write` for the sync cursor path (releases the GIL)."},
    {"finish_sync", as_cfunction(noargs_trampoline<unimplemented_noargs>), METH_NOARGS,
     "finish_sync($self)\n--\n\nBlocking `finish` for the sync cursor path (releases the GIL)."},
    {"close", as_cfunction(noargs_trampoline<unimplemented_noargs>), METH_NOARGS,
     "close($self)\n--\n\n"
     "Abort the COPY (``CopyFail``): the server discards all rows and the\n"
     "connection is reusable. Idempotent; safe after finish. Fast — it\n"
     "only drops the sink — so a single blocking variant serves both the\n"
     "sync and async context-manager error paths."},
    {nullptr, nullptr, 0, nullptr},
};

// The slot list ends at the {0, nullptr} entry. The docstring is cast to char* because a slot
// value is an untyped pointer.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "An in-flight ``COPY ... FROM STDIN``. Obtained by awaiting\n"
                    "``PgDriver.copy_in`` / ``PgTransaction.copy_in`` (or their\n"
                    "``_sync`` variants). Dropping it without ``finish`` aborts the COPY\n"
                    "(``CopyFail``) — the server discards every row and the connection\n"
                    "returns to the pool usable.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<CopyInRecord>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// CPython splits the name at its last dot, so the class reports module "builtins" and name
// "PgCopyIn". An item size of 0 makes every instance the fixed size of CopyInObject.
PyType_Spec spec = {
    "builtins.PgCopyIn",
    static_cast<int>(sizeof(CopyInObject)),
    0,
    kClassFlags,
    slots,
};

PyTypeObject* copy_in_type = nullptr;

}  // namespace

PyTypeObject* copy_in_type_object() { return class_object(copy_in_type, spec); }

}  // namespace zun::py
