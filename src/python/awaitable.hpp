#pragma once
// PgAwaitable: what every awaitable method returns at once; asyncio treats it
// as a future.

#include "python/py_class.hpp"

namespace zun::py {

// The state of one awaitable operation; dropped with the object.
struct AwaitableRecord {};

using AwaitableObject = PyInstance<AwaitableRecord>;

// The PgAwaitable class, created at first use and kept for the life of the
// process. Borrowed; nullptr with an exception set if it cannot be created.
PyTypeObject* awaitable_type_object();

}  // namespace zun::py
