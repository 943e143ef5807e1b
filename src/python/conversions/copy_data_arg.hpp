#pragma once
// The data argument of a COPY write, taken from Python into a buffer of its
// own while the interpreter lock is held.

#include "common/bytes.hpp"
#include "python/capi/py_ref.hpp"

#include <optional>

namespace zun::py {

// The COPY body of one write, copied once into a buffer of its own: bytes,
// bytearray and memoryviews of unsigned bytes as they are (a view's bytes in
// the order bytes(view) gives them); an object whose class defines
// __buffer__ as memoryview(obj); text never (its encoding is the caller's
// business); any other sequence item by item, each an integer 0 to 255.
// Empty, with the Python exception raised, when the object is refused.
std::optional<Bytes> copy_data_arg(PyObject* obj);

}  // namespace zun::py
