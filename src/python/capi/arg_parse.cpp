/*
 * Implements the fast-call argument matcher and the exception notes. parse_arguments clears `out`,
 * copies positionals up to the positional limit, binds each keyword to its slot, and only then
 * judges surplus positionals and missing required ones, so the errors come in the interpreter's
 * order. The two anonymous helpers word the TypeErrors. add_note takes the raised exception out
 * while a note is built, then sets it again.
 */
#include "python/capi/arg_parse.hpp"

#include "python/capi/py_ref.hpp"

#include <string>
#include <vector>

namespace zun::py {

namespace {

// Example: positional 3, required 1, given 5, one keyword-only given: "f() takes from 1 to 3
// positional arguments but 5 positional arguments (and 1 keyword-only argument) were given".
void too_many_positional(const char* function, std::size_t positional, std::size_t required,
                         Py_ssize_t given, Py_ssize_t keyword_only_given) {
    std::string takes;
    bool plural = true;
    if (required < positional) {
        takes = "from " + std::to_string(required) + " to " + std::to_string(positional);
    } else {
        takes = std::to_string(positional);
        // When every positional parameter is required the count is exact, so one parameter reads
        // "1 positional argument", singular.
        plural = positional != 1;
    }
    std::string keyword_only;
    if (keyword_only_given > 0) {
        keyword_only = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                       std::to_string(keyword_only_given) + " keyword-only argument" +
                       (keyword_only_given != 1 ? "s" : "") + ")";
    }
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd%s %s given", function,
                 takes.c_str(), plural ? "s" : "", given, keyword_only.c_str(),
                 given == 1 && keyword_only_given == 0 ? "was" : "were");
}

void missing_positional(const char* function, const std::vector<const char*>& missing) {
    auto quoted = [](const char* name) { return std::string("'") + name + "'"; };
    std::string listed;
    const std::size_t count = missing.size();
    if (count == 1) {
        listed = quoted(missing[0]);
    } else if (count == 2) {
        listed = quoted(missing[0]) + " and " + quoted(missing[1]);
    } else {
        // Three or more names are joined with commas and a final ", and": 'a', 'b', and 'c'.
        for (std::size_t i = 0; i + 2 < count; ++i) listed += quoted(missing[i]) + ", ";
        listed += quoted(missing[count - 2]) + ", and " + quoted(missing[count - 1]);
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", function, count,
                 count == 1 ? "" : "s", listed.c_str());
}

}  // namespace

bool parse_arguments(const char* function, const char* const* names, std::size_t count,
                     std::size_t positional, std::size_t required, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;
    const auto given_positional = static_cast<std::size_t>(nargs);
    // Surplus positionals are never stored; they are only counted in the error raised after
    // keyword matching.
    const std::size_t taken = given_positional < positional ? given_positional : positional;
    for (std::size_t i = 0; i < taken; ++i) out[i] = args[i];

    // Keywords are matched before the positional count is judged, as the
    // interpreter does, so a duplicate is reported as such.
    const Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
            return false;
        }
        std::size_t index = count;
        for (std::size_t i = 0; i < count; ++i) {
            if (PyUnicode_CompareWithASCIIString(keyword, names[i]) == 0) {
                index = i;
                break;
            }
        }
        if (index == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, keyword);
            return false;
        }
        // A slot already filled, by a positional or by an earlier keyword, means the same
        // parameter was given twice.
        if (out[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", function, keyword);
            return false;
        }
        // Keyword values follow the nargs positional values in the same vector, in kwnames order.
        out[index] = args[nargs + k];
    }

    if (given_positional > positional) {
        Py_ssize_t keyword_only_given = 0;
        // Counts only the keyword-only parameters given by keyword, for the wording of the surplus
        // error.
        for (std::size_t i = positional; i < count; ++i) keyword_only_given += out[i] != nullptr;
        too_many_positional(function, positional, required, nargs, keyword_only_given);
        return false;
    }

    std::vector<const char*> missing;
    // Only the first `required` slots are checked; optional ones stay nullptr so the body applies
    // its default.
    for (std::size_t i = 0; i < required; ++i) {
        if (out[i] == nullptr) missing.push_back(names[i]);
    }
    if (!missing.empty()) {
        missing_positional(function, missing);
        return false;
    }
    return true;
}

namespace {

// The note made by `make_note` once the exception is taken out, so that
// making it runs with none set.
template <class MakeNote>
void add_note(MakeNote make_note) noexcept {
    // With nothing raised there is nothing to annotate. Otherwise the exception is held here while
    // the note is built and attached.
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) return;
    PyRef note = make_note();
    PyRef added;
    if (note) added = PyRef::steal(PyObject_CallMethod(raised, "add_note", "O", note.get()));
    // An error from building or adding the note is cleared, so the exception restored next is the
    // original one.
    if (!added) PyErr_Clear();
    PyErr_SetRaisedException(raised);
}

}  // namespace

void add_processing_note(const char* name) noexcept {
    add_note([name] { return PyRef::steal(PyUnicode_FromFormat("while processing '%s'", name)); });
}

void add_exception_note(std::string_view text) noexcept {
    add_note([text] {
        return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

}  // namespace zun::py
