/*
 * Describes the PgDriver class to CPython: a Signature for each method taking arguments, a method
 * table binding every name through a fastcall or no-argument trampoline, one read-only attribute,
 * and a type spec assembled from these tables. driver_type_object() gives class_object the spec
 * and the driver_type slot, so the class is built on the first call and the same object served
 * after it. Each instance is a fixed-size PyInstance<DriverRecord>, released by
 * dealloc_instance<DriverRecord>. Every docstring opens with a text signature, which Python's
 * inspect module reads as the method's parameter list.
 */
#include "python/py_driver.hpp"

#include "python/method_trampoline.hpp"

namespace zun::py {

namespace {

// The parameter names of connect, in the order its docstring lists them; the template argument
// must equal the count of names, and a parameter added here belongs in the docstring and in the
// arity of the handler bound below as well.
constexpr Signature<24> kConnect{
    "PgDriver.connect",
    {"host", "port", "dbname", "user", "password", "pool_size", "sslmode", "ca_cert_path",
     "prepared_statements", "prepare_threshold", "prepared_max", "server_settings", "application_name",
     "client_cert_path", "client_key_path", "connect_timeout", "keepalives", "keepalives_idle",
     "pool_min_size", "pool_wait_timeout", "pool_max_lifetime", "pool_max_idle", "credential_provider",
     "credential_ttl"},
    24,
    5,
};
// query and execute, and their _sync twins, take the same two names; the quoted string is the
// qualified method name the Signature carries.
constexpr Signature<2> kQuery{"PgDriver.query", {"sql", "params"}};
constexpr Signature<2> kExecute{"PgDriver.execute", {"sql", "params"}};
// query_many takes one list of (sql, params) tuples as its only argument.
constexpr Signature<1> kQueryMany{"PgDriver.query_many", {"queries"}};
// fetch_dicts adds attnames to sql and params; fetch_models further adds model_cls and db_alias,
// in its docstring's order.
constexpr Signature<3> kFetchDicts{"PgDriver.fetch_dicts", {"sql", "params", "attnames"}};
constexpr Signature<5> kFetchModels{"PgDriver.fetch_models",
                                    {"sql", "params", "attnames", "model_cls", "db_alias"}};
// copy_in and the synchronous COPY and batch entries take only the SQL text.
constexpr Signature<1> kCopyIn{"PgDriver.copy_in", {"sql"}};
constexpr Signature<2> kQuerySync{"PgDriver.query_sync", {"sql", "params"}};
constexpr Signature<2> kExecuteSync{"PgDriver.execute_sync", {"sql", "params"}};
constexpr Signature<3> kFetchDictsSync{"PgDriver.fetch_dicts_sync", {"sql", "params", "attnames"}};
constexpr Signature<5> kFetchModelsSync{"PgDriver.fetch_models_sync",
                                        {"sql", "params", "attnames", "model_cls", "db_alias"}};
constexpr Signature<1> kCopyInSync{"PgDriver.copy_in_sync", {"sql"}};
constexpr Signature<1> kCopyOutSync{"PgDriver.copy_out_sync", {"sql"}};
constexpr Signature<1> kBatchExecuteSync{"PgDriver.batch_execute_sync", {"sql"}};

// METH_FASTCALL with METH_KEYWORDS hands the C function a plain array of positional arguments,
// their count and a tuple of keyword names, so no argument tuple or dict is built per call.
constexpr auto kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Entries flagged METH_NOARGS receive only self; connect alone adds METH_STATIC, so it receives no
// instance and is called on the class as PgDriver.connect(...). In each docstring the part before
// the "--" line becomes __text_signature__, where "$self" marks the bound parameter that inspect
// hides. The all-null entry ends the table, as CPython stops at the first null name.
PyMethodDef methods[] = {
    {"connect", as_cfunction(fastcall_trampoline<kConnect, unimplemented_method<24>>), kFastcall | METH_STATIC,
     "connect(host, port, dbname, user, password, pool_size=100, sslmode=\"prefer\", ca_cert_path=None, "
     "prepared_statements=True, prepare_threshold=5, prepared_max=100, server_settings=None, "
     "application_name=None, client_cert_path=None, client_key_path=None, connect_timeout=None, "
     "keepalives=None, keepalives_idle=None, pool_min_size=None, pool_wait_timeout=None, "
     "pool_max_lifetime=None, pool_max_idle=None, credential_provider=None, credential_ttl=None)\n--\n\n"
     "Build a pooled driver. No server connection is opened here: the pool's warm-up\n"
     "or the first operation opens them."},
    {"close_sync", as_cfunction(noargs_trampoline<unimplemented_noargs>), METH_NOARGS,
     "close_sync($self)\n--\n\n"
     "Close the pool and wait, at most about five seconds, until its connections are gone."},
    {"query", as_cfunction(fastcall_trampoline<kQuery, unimplemented_method<2>>), kFastcall,
     "query($self, sql, params)\n--\n\n"
     "Asynchronous query: returns a PgAwaitable that resolves to the rows as a list of\n"
     "tuples and the cursor description."},
    {"execute", as_cfunction(fastcall_trampoline<kExecute, unimplemented_method<2>>), kFastcall,
     "execute($self, sql, params)\n--\n\n"
     "Asynchronous execute: returns a PgAwaitable that resolves to the number of rows affected."},
    {"query_many", as_cfunction(fastcall_trampoline<kQueryMany, unimplemented_method<1>>), kFastcall,
     "query_many($self, queries)\n--\n\n"
     "Run several queries with one pool checkout and one awaitable. Takes a list of\n"
     "(sql, params) tuples and resolves to a list of results, each a list of rows and\n"
     "each row a list of values, so a workload of five queries needs one awaitable\n"
     "instead of five."},
    {"fetch_dicts", as_cfunction(fastcall_trampoline<kFetchDicts, unimplemented_method<3>>), kFastcall,
     "fetch_dicts($self, sql, params, attnames)\n--\n\n"
     "Fused asynchronous fetch into a list of dictionaries keyed by ``attnames``. The\n"
     "query runs on the runtime with the GIL and the event loop free during the I/O,\n"
     "and the dictionaries are built in one pass: no intermediate row tuples, no\n"
     "dictionary rebuilt in Python."},
    {"fetch_models", as_cfunction(fastcall_trampoline<kFetchModels, unimplemented_method<5>>), kFastcall,
     "fetch_models($self, sql, params, attnames, model_cls, db_alias)\n--\n\n"
     "Asynchronous twin of ``fetch_models_sync``: real asynchronous I/O, with the\n"
     "instances built in one pass under the GIL; the awaitable carries the model spec\n"
     "that builds them."},
    {"copy_in", as_cfunction(fastcall_trampoline<kCopyIn, unimplemented_method<1>>), kFastcall,
     "copy_in($self, sql)\n--\n\n"
     "Start a ``COPY ... FROM STDIN`` on a checkout of its own; the awaitable resolves\n"
     "to a PgCopyIn. The checkout is taken inside the runtime task, so a saturated\n"
     "pool never blocks the calling event loop."},
    {"server_version", as_cfunction(noargs_trampoline<unimplemented_noargs>), METH_NOARGS,
     "server_version($self)\n--\n\nGet server version as integer (e.g., 160001 for 16.1)"},
    {"query_sync", as_cfunction(fastcall_trampoline<kQuerySync, unimplemented_method<2>>), kFastcall,
     "query_sync($self, sql, params)\n--\n\n"
     "Blocking query: returns the rows as a list of tuples and the cursor description."},
    {"execute_sync", as_cfunction(fastcall_trampoline<kExecuteSync, unimplemented_method<2>>), kFastcall,
     "execute_sync($self, sql, params)\n--\n\nBlocking execute: returns the number of rows affected."},
    {"fetch_dicts_sync", as_cfunction(fastcall_trampoline<kFetchDictsSync, unimplemented_method<3>>), kFastcall,
     "fetch_dicts_sync($self, sql, params, attnames)\n--\n\n"
     "Fused blocking fetch into a list of dictionaries keyed by ``attnames``, built in\n"
     "one pass as by ``fetch_dicts``, for the synchronous ORM path."},
    {"fetch_models_sync", as_cfunction(fastcall_trampoline<kFetchModelsSync, unimplemented_method<5>>),
     kFastcall,
     "fetch_models_sync($self, sql, params, attnames, model_cls, db_alias)\n--\n\n"
     "Fused blocking fetch into ``model_cls`` instances, built in one pass (the model's\n"
     "``__new__``, its ``__dict__`` and a loaded ``_state``) without running\n"
     "``Model.from_db``, ``__init__`` or the pre- and post-init signals. Use it only\n"
     "when the query is safe for it: no select_related, annotations, deferred fields\n"
     "or signal listeners."},
    {"copy_in_sync", as_cfunction(fastcall_trampoline<kCopyInSync, unimplemented_method<1>>), kFastcall,
     "copy_in_sync($self, sql)\n--\n\n"
     "Blocking ``copy_in`` for the synchronous cursor path (releases the GIL)."},
    {"copy_out_sync", as_cfunction(fastcall_trampoline<kCopyOutSync, unimplemented_method<1>>), kFastcall,
     "copy_out_sync($self, sql)\n--\n\n"
     "Start a ``COPY ... TO STDOUT`` and return a streaming iterator over the raw\n"
     "chunks the server sends, one CopyData message per ``__next__``, so memory stays\n"
     "constant whatever the size of the COPY body. The connection goes back to the\n"
     "pool at the end of the data, on ``close()``, on leaving a ``with`` block or when\n"
     "the iterator is destroyed."},
    {"batch_execute_sync", as_cfunction(fastcall_trampoline<kBatchExecuteSync, unimplemented_method<1>>),
     kFastcall,
     "batch_execute_sync($self, sql)\n--\n\n"
     "Run parameterless SQL through the simple query protocol, for DDL that ships\n"
     "several statements separated by semicolons in one call, which the extended\n"
     "protocol refuses with SQLSTATE 42601."},
    {"begin", as_cfunction(noargs_trampoline<unimplemented_noargs>), METH_NOARGS,
     "begin($self)\n--\n\n"
     "Take a connection from the pool, send BEGIN and return the transaction object,\n"
     "which holds the connection until commit or rollback."},
    {"pin", as_cfunction(noargs_trampoline<unimplemented_noargs>), METH_NOARGS,
     "pin($self)\n--\n\n"
     "Pin a pool connection without BEGIN. The returned object offers the same query\n"
     "and execute methods, so the Python layer can route its autocommit statements\n"
     "through one backend (temporary tables, advisory locks and ``SET LOCAL`` see the\n"
     "same backend across calls). Release it with ``release_sync``, which sends no\n"
     "COMMIT or ROLLBACK when no block is open."},
    {nullptr, nullptr, 0, nullptr},
};

// One attribute, credential_error: with no setter it is read-only, so assigning to it raises
// AttributeError; getter_trampoline adapts the handler to the getter calling convention. The
// all-null entry ends the table.
PyGetSetDef getset[] = {
    {"credential_error", getter_trampoline<unimplemented_noargs>, nullptr,
     "Text of the last failed credential refresh, or None when the last refresh\n"
     "succeeded or the driver has no credential_provider. For health checks: a failed\n"
     "refresh keeps the current credential in use.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The class's dealloc runs dealloc_instance over the DriverRecord layout; the zero slot ends the
// list.
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<DriverRecord>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// CPython splits the name at its last dot: __module__ becomes "builtins" and __name__ "PgDriver".
// The basic size makes room for the whole DriverObject, and item size 0 gives instances no
// variable-length tail.
PyType_Spec spec = {
    "builtins.PgDriver",
    static_cast<int>(sizeof(DriverObject)),
    0,
    kClassFlags,
    slots,
};

// Cache slot handed to class_object; nullptr until the class has been built.
PyTypeObject* driver_type = nullptr;

}  // namespace

// Borrowed from the cache slot; the first call builds the class, and a failed build leaves nullptr
// with an exception set.
PyTypeObject* driver_type_object() { return class_object(driver_type, spec); }

}  // namespace zun::py
