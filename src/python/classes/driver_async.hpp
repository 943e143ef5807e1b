#pragma once
// The awaitable methods of PgDriver: each converts its arguments and
// parameters under the interpreter lock, creates a PgAwaitable, spawns its
// operation as a runtime task and returns at once. It never releases the
// lock and never waits, so a saturated pool or a slow server never blocks
// the calling event loop.

#include "python/capi/arg_parse.hpp"

namespace zun::py {

PyObject* driver_query(PyObject* self, const Args<2>& args);
PyObject* driver_execute(PyObject* self, const Args<2>& args);
PyObject* driver_query_many(PyObject* self, const Args<1>& args);
PyObject* driver_fetch_dicts(PyObject* self, const Args<3>& args);
PyObject* driver_fetch_models(PyObject* self, const Args<5>& args);
PyObject* driver_server_version(PyObject* self);

}  // namespace zun::py
