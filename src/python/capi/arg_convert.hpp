#pragma once
// Conversions of member argument values into plain C++ values, on the
// calling thread under the interpreter lock. Each returns nothing with the
// Python exception set when it refuses the value; the caller adds the note
// naming the argument (add_processing_note) and raises.
//
// The refusals use the interpreter's own exceptions where it has one (an int
// too large, a float that is not a number) and TypeError
// "'<type>' object is not an instance of '<expected>'" otherwise.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/capi/py_ref.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zun::py {

// TypeError "'<qualified type name>' object is not an instance of '<expected>'".
void raise_not_instance(PyObject* obj, const char* expected);

// A str or str subclass as UTF-8; a lone surrogate raises the interpreter's
// UnicodeEncodeError.
std::optional<std::string> text_arg(PyObject* obj);

// Anything the interpreter turns into a C long (int, bool, __index__),
// then checked against [min, max]: OverflowError "out of range integral type
// conversion attempted" outside it.
std::optional<long> bounded_long_arg(PyObject* obj, long min, long max);

// Anything with __index__, as an unsigned 64-bit integer; negative or too
// large values raise the interpreter's OverflowError.
std::optional<std::uint64_t> u64_arg(PyObject* obj);

// True or False, or a NumPy boolean scalar by its truth value.
std::optional<bool> bool_arg(PyObject* obj);

// A float as it is, anything else through the interpreter's float
// conversion (__float__, __index__).
std::optional<double> float_arg(PyObject* obj);

// A dict (or subclass) whose keys and values are all str.
std::optional<std::unordered_map<std::string, std::string>> str_dict_arg(PyObject* obj);

// The items of a sequence, in iteration order. A str is refused even though
// it is a sequence: a query given "abc" as its parameters is a mistake, not
// three one-character parameters.
std::optional<std::vector<PyRef>> sequence_arg(PyObject* obj);

// A sequence whose items are all str, as texts.
std::optional<std::vector<std::string>> text_sequence_arg(PyObject* obj);

}  // namespace zun::py
