#pragma once
// PgTransaction: one pinned server connection, inside a transaction block
// (PgDriver.begin) or as an autocommit pin (PgDriver.pin).

#include "python/py_class.hpp"

namespace zun::py {

// The pin one PgTransaction owns; dropped with the object.
struct TransactionRecord {};

using TransactionObject = PyInstance<TransactionRecord>;

// The PgTransaction class, created at first use and kept for the life of the
// process. Borrowed; nullptr with an exception set if it cannot be created.
PyTypeObject* transaction_type_object();

}  // namespace zun::py
