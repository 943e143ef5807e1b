/*
 * Reads a byte cap for reusable buffers from the KD_PG_BUF_CAP_BYTES environment variable, once
 * per process. The value falls back to kDefaultBufferCap when the variable is unset, is not valid
 * UTF-8, or is not an unsigned number once Unicode white space is trimmed from both ends.
 * shrink_if_oversized takes an empty buffer that has grown past the cap and replaces it with a
 * fresh one of base capacity.
 */
#include "wire/buffer_cap.hpp"

#include "common/decimal.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cstdlib>

namespace zun::wire {

namespace {

// The characters with the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept {
    while (!text.empty()) {
        const Utf8Step step = utf8_next(text, 0);
        if (!is_white_space(step.code_point)) break;
        text.remove_prefix(step.length);
    }
    while (!text.empty()) {
        // Steps back over continuation bytes (10xxxxxx) to the start of the last code point. For
        // example, with "a" followed by C2 A0, start goes from 2 to 1 and decodes U+00A0, so two
        // bytes are removed.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const Utf8Step step = utf8_next(text, start);
        if (!is_white_space(step.code_point)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

}  // namespace

std::uint64_t parse_buffer_cap(std::optional<std::string_view> raw) noexcept {
    // The UTF-8 check comes first because trim_white_space requires valid input.
    if (!raw || !is_valid_utf8(*raw)) return kDefaultBufferCap;
    return parse_unsigned<std::uint64_t>(trim_white_space(*raw)).value_or(kDefaultBufferCap);
}

std::uint64_t load_buffer_cap() noexcept {
    // A function-local static: the first caller reads the environment and
    // concurrent first callers wait for it.
    static const std::uint64_t cap = [] {
        const char* raw = std::getenv("KD_PG_BUF_CAP_BYTES");
        return parse_buffer_cap(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    }();
    return cap;
}

void shrink_if_oversized(BytesMut& buffer, std::uint64_t cap) {
    // Only an empty buffer is replaced, so no bytes are lost. A cap of 0 turns shrinking off.
    if (cap == 0 || !buffer.empty()) return;
    // A cap below the base capacity is raised to it, so a fresh buffer never counts as oversized.
    const std::uint64_t limit = std::max<std::uint64_t>(cap, kBufferBaseCapacity);
    if (buffer.capacity() <= limit) return;
    buffer.replace_with_fresh(kBufferBaseCapacity);
}

void shrink_if_oversized(BytesMut& buffer) { shrink_if_oversized(buffer, load_buffer_cap()); }

}  // namespace zun::wire
