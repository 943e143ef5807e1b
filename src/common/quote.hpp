#pragma once
// Texts quoted inside error messages are written the way a debug printer
// writes a string literal, so that blanks, quotes and control characters in a
// user's value stay visible: "a\"b\n".

#include <string>
#include <string_view>

namespace zun {

// Wraps `text` (UTF-8) in double quotes, escaping backslash, double quote,
// tab, carriage return, line feed and NUL with a backslash, and every other
// control character (C0, DEL, C1) as \u{hex}. Invalid UTF-8 bytes are
// written as \x{hex} so nothing is lost.
std::string debug_quote(std::string_view text);

// Appends the quoted form of `text` to `out`.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace zun
