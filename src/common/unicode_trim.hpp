#pragma once
// Unicode white space (the White_Space property) for texts that may arrive
// padded or separated by more than ASCII blanks: a list element typed by hand,
// a numeric text read from a file, an environment variable, a keyword=value
// connection string.

#include <string_view>

namespace zun {

bool is_unicode_white_space(char32_t c) noexcept;

// `text` without leading and trailing white space; an invalid UTF-8 sequence
// counts as a non-blank and stops the trim on its side.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace zun
