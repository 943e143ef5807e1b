#pragma once
// PgCopyOut: the iterator over one COPY ... TO STDOUT in flight.

#include "python/py_class.hpp"

namespace zun::py {

// The COPY one PgCopyOut reads; dropping it gives the connection back.
struct CopyOutRecord {};

using CopyOutObject = PyInstance<CopyOutRecord>;

// The PgCopyOut class, created at first use and kept for the life of the
// process. Borrowed; nullptr with an exception set if it cannot be created.
PyTypeObject* copy_out_type_object();

}  // namespace zun::py
