#pragma once
// UTF-8 checks for texts that arrive from the server or from files: strict
// decoding refuses any invalid sequence, lossy decoding replaces each one
// with U+FFFD the way the server's own clients display such bytes.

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

// The bytes as text with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zun
