#pragma once
// Python values to fields of COPY text: the per-type encoders behind
// encode_copy_chunk.

#include "python/capi/py_ref.hpp"

#include <string>

namespace zun::py {

// Appends one field of a row: None as \N, a list or tuple as an array
// literal, anything else by the scalar encoders, all with COPY escapes.
// Returns false with a Python exception set when the value cannot be written;
// `out` may then hold a partial field, so the caller drops the chunk.
// Requires the interpreter lock.
bool encode_copy_field(PyObject* value, std::string& out);

}  // namespace zun::py
