#pragma once
// PgDriver: the pooled driver object that PgDriver.connect builds.

#include "python/py_class.hpp"

namespace zun::py {

// The driver state one PgDriver owns; dropped with the object, which lets go
// of the shared handles it holds.
struct DriverRecord {};

using DriverObject = PyInstance<DriverRecord>;

// The PgDriver class, created at first use and kept for the life of the
// process. Borrowed; nullptr with an exception set if it cannot be created.
PyTypeObject* driver_type_object();

}  // namespace zun::py
