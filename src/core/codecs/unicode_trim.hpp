#pragma once
// Trimming of Unicode white space (the White_Space property) at both ends of
// a UTF-8 text, for values whose text form may arrive padded (a list element
// typed by hand, a numeric text read from a file).

#include <string_view>

namespace zun::core {

bool is_unicode_white_space(char32_t c) noexcept;

// `text` without leading and trailing white space; an invalid UTF-8 sequence
// counts as a non-blank and stops the trim on its side.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace zun::core
