#pragma once
// UTF-8 checks for texts that arrive from the server or from files: strict
// decoding refuses any invalid sequence, lossy decoding replaces each one
// with U+FFFD the way the server's own clients display such bytes.

#include "common/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zun {

struct Utf8Step {
    bool valid;            // false: the bytes at the position start no valid sequence
    char32_t code_point;   // meaningful only when valid
    std::size_t length;    // bytes of the valid sequence, or of the maximal invalid prefix
};

// Decodes the sequence starting at `pos` (which must be < text.size()).
// For an invalid sequence, `length` is the maximal prefix of a valid sequence
// that the bytes begin with (at least 1), so that lossy decoding replaces one
// bad sequence with exactly one U+FFFD.
Utf8Step utf8_next(std::string_view text, std::size_t pos) noexcept;

// True when `bytes` is entirely valid UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as text, or nullopt when they are not valid UTF-8.
std::optional<std::string_view> utf8_strict(std::string_view bytes) noexcept;

// Why `bytes` is not UTF-8, or nothing when it is. Worded like the standard
// UTF-8 decoders of other languages ("invalid utf-8 sequence of N bytes from
// index I", or "incomplete utf-8 byte sequence from index I" when the bytes
// end inside a sequence), so the reason says where the bad bytes start and
// how many there are.
std::optional<std::string> utf8_failure(std::string_view bytes);

// `bytes` as text, or the reason (as utf8_failure words it) it is not UTF-8.
Result<std::string_view, std::string> utf8_text(std::string_view bytes);

// The bytes as text with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zun
