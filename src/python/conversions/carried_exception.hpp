#pragma once
// A Python exception carried through the core unopened (ForeignException),
// to be raised again as the very same object: an interrupt or an exit
// request that the user's credential provider let through.

#include "common/foreign_exception.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zun::py {

// Whether `exception` (an exception instance) is no Exception: a
// KeyboardInterrupt, SystemExit, GeneratorExit or another direct subclass of
// BaseException, which no caller expects the driver to turn into its own
// error. Requires the interpreter lock.
bool is_escape(PyObject* exception) noexcept;

// Takes a new reference to `exception`. Requires the lock; the result may
// be dropped on any thread.
ForeignExceptionPtr carry_exception(PyObject* exception);

// Sets the carried exception as the one being raised. Requires the lock.
void raise_carried(const ForeignException& carried);

// The carried exception as a new reference. Requires the lock.
PyObject* carried_object(const ForeignException& carried);

}  // namespace zun::py
