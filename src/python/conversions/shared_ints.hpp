#pragma once
// The ints a result most often holds (ids, counts, codes, every
// non-negative smallint) made once per process and then shared, the way
// CPython shares its own ints up to 256. A result of a thousand such values
// then allocates, and later frees, no int at all, which shortens the time a
// long integer result holds the interpreter lock, as it is made and as it is
// freed.
//
// An int is immutable, so sharing one is invisible except to `is` and to
// reference counts, as it already is for CPython's own small ints.

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace zun::py {

// The shared ints are those in [0, kSharedIntCount).
inline constexpr std::size_t kSharedIntCount = std::size_t{1} << 16;

// The shared int of each value, made on its first use and owned for the
// life of the process; null until then. Read and written only under the
// interpreter lock.
extern PyObject* shared_ints[kSharedIntCount];

// Makes and keeps the shared int of `value`, below kSharedIntCount; a new
// reference, or nullptr with the exception set.
PyObject* make_shared_int(std::size_t value);

// A new reference to the int of `value`, or nullptr with the exception set.
// Requires the interpreter lock.
inline PyObject* int_of(std::int64_t value) {
    const auto index = static_cast<std::uint64_t>(value);
    if (index < kSharedIntCount) {
        if (PyObject* shared = shared_ints[index]) return Py_NewRef(shared);
        return make_shared_int(static_cast<std::size_t>(index));
    }
    return PyLong_FromLongLong(value);
}

}  // namespace zun::py
