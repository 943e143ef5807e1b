#pragma once
// Argument extraction for members that take parameters, called with the
// interpreter's fast-call convention (positional vector, count, tuple of
// keyword names). Missing, surplus, repeated and unknown arguments raise
// TypeError worded as the interpreter words them for its own functions, so
// the driver's members behave like any other callable.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

namespace zun::py {

// The parameters of one member. Parameters past `positional` are keyword-only;
// the first `required` must be given (required <= positional); the others
// come out as nullptr when not given, for the body to apply its default.
template <std::size_t N>
struct Signature {
    const char* function;  // as named in errors: "PgDriver.connect"
    std::array<const char*, N> names;
    std::size_t positional = N;
    std::size_t required = N;
};

template <std::size_t N>
using Args = std::array<PyObject*, N>;

// Fills `out` (count entries) with borrowed references to the given
// arguments, nullptr for optional parameters not given. Returns false with
// TypeError set on a malformed call.
bool parse_arguments(const char* function, const char* const* names, std::size_t count,
                     std::size_t positional, std::size_t required, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

template <std::size_t N>
bool parse_arguments(const Signature<N>& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Args<N>& out) {
    return parse_arguments(signature.function, signature.names.data(), N, signature.positional,
                           signature.required, args, nargs, kwnames, out.data());
}

// Adds the note "while processing '<name>'" to the exception being raised,
// after the conversion of that argument failed. A failure to add the note is
// dropped: the conversion's own exception matters more.
void add_processing_note(const char* name) noexcept;

// Adds `text` as a note to the exception being raised, whatever raised it
// (a signal handler's KeyboardInterrupt included); a failure to add it is
// dropped, as above.
void add_exception_note(std::string_view text) noexcept;

}  // namespace zun::py
