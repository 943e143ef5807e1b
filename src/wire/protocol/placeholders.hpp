#pragma once
// The parameter placeholders ($1, $2, ...) of a SQL text, found as the
// server's lexer finds them: outside string constants, quoted identifiers,
// dollar-quoted strings and comments, and not inside an identifier (a$1 is
// one name).
//
// A one-shot statement travels as Parse, Bind and Execute in one exchange,
// its parameter types declared by the driver. The server then counts a
// parameter for every type declared, whether the text uses it or not, so a
// value beyond the text's highest placeholder would be bound and ignored,
// and the statement run. Only the text can tell before anything is sent.
//
// The server may count fewer placeholders than the text shows (one inside
// the body of a PREPARE or of a function written in SQL's standard form
// belongs to that body), never more: so the text's highest placeholder
// bounds what the server expects, and only values beyond it are refused.

#include "wire/errors/error.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace zun::wire {

// How a plain '...' string constant treats a backslash: as a character
// (standard_conforming_strings on, the server's default) or as an escape
// that may hide a quote (off).
enum class PlainStringBackslash : bool { Literal, Escapes };

// The highest placeholder number of `sql` (0 for none; a number beyond
// 65535 counts as 65536), or nullopt when the text ends inside a string,
// quoted identifier, dollar quote or comment: the server will refuse such a
// text itself, and this one cannot say what it holds.
std::optional<std::size_t> highest_placeholder(std::string_view sql, PlainStringBackslash backslash) noexcept;

// Refuses, with kind Parameters (expected: the text's highest placeholder),
// more values than the highest placeholder of a one-shot statement's text,
// under either reading of a backslash in a plain string (the session's
// setting is the server's to know) that reads the text to its end. Checks
// nothing when no value is given or neither reading reaches the end.
WireResult<void> refuse_values_beyond_placeholders(std::string_view sql, std::size_t given);

}  // namespace zun::wire
