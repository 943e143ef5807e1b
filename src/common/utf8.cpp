/*
 * Decodes one sequence at a time in utf8_next and builds the checks on it: is_valid_utf8 and
 * utf8_failure step over ASCII inline and call utf8_next at other bytes, utf8_strict and utf8_text
 * wrap those two, and utf8_lossy swaps each invalid prefix for U+FFFD.
 */
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <utility>

namespace zun {

namespace {

constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Step utf8_next(std::string_view text, std::size_t pos) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const std::size_t avail = text.size() - pos;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {true, b0, 1};

    std::size_t need;
    char32_t cp;
    // Bounds for the second byte rule out overlongs, surrogates and values
    // above U+10FFFF, as in the Unicode table of well-formed sequences.
    unsigned char lo = 0x80, hi = 0xBF;
    // Leads C0 and C1 would start only overlong forms, and F5 to FF nothing, so they fall through
    // to length 1.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2; cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3; cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4; cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {false, 0, 1};
    }
    for (std::size_t k = 1; k < need; ++k) {
        // Running out of bytes reports the bytes seen so far: text ending in F0 9F gives length 2.
        if (k >= avail) return {false, 0, k};
        const unsigned char b = p[k];
        // The failing byte is left out of length, so the caller decodes it afresh.
        if (k == 1 ? (b < lo || b > hi) : !is_continuation(b)) return {false, 0, k};
        // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {true, cp, need};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Fast path over ASCII runs.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) { ++i; continue; }
        const auto step = utf8_next(bytes, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::optional<std::string_view> utf8_strict(std::string_view bytes) noexcept {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

std::optional<std::string> utf8_failure(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Utf8Step step = utf8_next(bytes, pos);
        if (step.valid) {
            pos += step.length;
            continue;
        }
        const auto lead = static_cast<unsigned char>(bytes[pos]);
        // An "a" followed by E2 82 at the end gives "incomplete utf-8 byte sequence from index 1";
        // a lone 0x80 at the end is reported as invalid instead, since it is no lead.
        if (lead >= 0xC2 && lead <= 0xF4 && pos + step.length == bytes.size()) {
            return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
        }
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, pos);
    }
    return std::nullopt;
}

Result<std::string_view, std::string> utf8_text(std::string_view bytes) {
    if (auto failure = utf8_failure(bytes)) return std::move(*failure);
    return bytes;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto step = utf8_next(bytes, i);
        if (step.valid) {
            out.append(bytes.substr(i, step.length));
        } else {
            // U+FFFD in UTF-8, once per invalid prefix: F0 9F then "A" gives one replacement, then
            // "A".
            out += "\xEF\xBF\xBD";
        }
        i += step.length;
    }
    return out;
}

}  // namespace zun
