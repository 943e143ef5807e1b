#pragma once
// Calling a Python constructor with one text argument, the way Decimal and
// UUID values are built from the text the server sent.

#include "python/capi/py_ref.hpp"

#include <string_view>

namespace zun::py {

// `callable(str(text))`: the call's result, or empty with the call's
// exception set (also when `text` is not UTF-8). Requires the lock.
PyRef call_with_str(std::string_view text, PyObject* callable);

}  // namespace zun::py
