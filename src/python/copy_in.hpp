#pragma once
// PgCopyIn: one COPY ... FROM STDIN in flight, fed by the Python layer.

#include "python/py_class.hpp"

namespace zun::py {

// The COPY one PgCopyIn owns; dropping it unfinished aborts the COPY.
struct CopyInRecord {};

using CopyInObject = PyInstance<CopyInRecord>;

// The PgCopyIn class, created at first use and kept for the life of the
// process. Borrowed; nullptr with an exception set if it cannot be created.
PyTypeObject* copy_in_type_object();

}  // namespace zun::py
