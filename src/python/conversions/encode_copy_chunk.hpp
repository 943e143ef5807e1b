#pragma once
// encode_copy_chunk: the module function that turns Python rows into COPY
// text, one bounded chunk per call.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zun::py {

// The function's method definition, for binding to a module object.
PyMethodDef* encode_copy_chunk_def();

}  // namespace zun::py
