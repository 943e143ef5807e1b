#pragma once
// The COPY entry points of PgDriver that run on a pool checkout taken for
// that COPY alone, which the returned object keeps until the COPY is over.
// copy_in is awaitable (receiver mode): it takes the checkout in its task.

#include "python/capi/arg_parse.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zun::py {

PyObject* driver_copy_in(PyObject* self, const Args<1>& args);
PyObject* driver_copy_in_sync(PyObject* self, const Args<1>& args);
PyObject* driver_copy_out_sync(PyObject* self, const Args<1>& args);

}  // namespace zun::py
