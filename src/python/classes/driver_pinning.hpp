#pragma once
// PgDriver.begin and PgDriver.pin: a PgTransaction around a pool checkout
// held for that object alone, inside a block (begin) or not (pin).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zun::py {

PyObject* driver_begin(PyObject* self);
PyObject* driver_pin(PyObject* self);

}  // namespace zun::py
