#pragma once
// Driver errors to Python exceptions: the class comes from the error's kind,
// the text is the exception's only argument, and an error the server
// reported carries its diagnostic fields as the attribute `pg_diag`.

#include "core/outcomes/driver_error.hpp"
#include "python/capi/py_ref.hpp"

#include <string_view>

namespace zun::py {

// The exception instance for `error`, ready to be raised or stored: the
// carried exception itself when the error carries one. Never fails but for
// memory exhaustion (then empty, with that exception set): a field or an
// attribute that cannot be set is left out. Requires the lock.
PyRef driver_error_exception(core::DriverError&& error);

// Raises the exception for `error`; returns nullptr so that a body can end
// with `return db_error_to_py(std::move(error));`.
PyObject* db_error_to_py(core::DriverError&& error);

// Raises `type` with `text` (UTF-8; a byte that is not becomes U+FFFD) as its
// only argument. Requires the lock.
void raise_text(PyObject* type, std::string_view text);

}  // namespace zun::py
