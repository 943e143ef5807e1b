#pragma once
// The last moment of a blocking call. Python runs signal handlers between
// its own steps, so a Ctrl-C that comes after a call's wait last looked for
// one (or while its result is converted, or in a call that never had to
// wait) is raised by Python right after the call returns, and what the call
// returned, or raised, is dropped without a word: a commit that was made,
// rows a COPY stored, a chunk taken off a COPY's stream. So a call whose
// work is over runs the pending handlers itself before it hands its result
// over, and a handler that raises has its exception raised by the call, with
// a note that says the call had completed and what became of its work.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace zun::py {

// Where a handler that raises is met once the call's work is over, the
// note's text begins so.
inline constexpr std::string_view kCompletedBeforeInterrupt = "interrupted once the call had completed: ";

// Hands `result` (a new reference, or nullptr with the call's own exception
// set) over to Python. On the thread that runs signal handlers, the pending
// ones run first; one that raises replaces the result, which is let go,
// and its exception gets the note kCompletedBeforeInterrupt + `done`; or,
// for a call that raised, the call's exception as its context and a note
// that says so. Elsewhere, and when no handler raises, `result` goes on as
// it is.
PyObject* hand_over(PyObject* result, std::string_view done) noexcept;

// Whether a handler that raises is pending once the call's work is over,
// for a call that keeps what it took (a COPY's chunk, a finish's outcome)
// for its next call rather than letting it go: true with the handler's
// exception set, carrying the note kCompletedBeforeInterrupt + `kept`.
bool interrupted_once_done(std::string_view kept) noexcept;

// What a call whose work is over did, for the notes.
inline constexpr std::string_view kStatementRan = "the statement ran to its end, and its result was dropped";
inline constexpr std::string_view kStatementsRan = "the statements ran to their end";
inline constexpr std::string_view kCopyInStartDropped =
    "the COPY it started was dropped, which aborts it: the server stores none of its rows";
inline constexpr std::string_view kCopyOutStartDropped = "the COPY it started was dropped, which ends it";

}  // namespace zun::py
