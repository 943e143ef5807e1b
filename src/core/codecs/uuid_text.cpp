/*
 * Parses UUID text in four accepted forms into 16 bytes, and prints bytes back in the hyphenated
 * lowercase form. parse_uuid strips a urn or brace wrapper only when the total length fits. It
 * then rejects the first character that is neither a hex digit nor a hyphen, then checks the
 * hyphen groups or the plain length, and only then converts digit pairs. That order decides which
 * message a bad input gets.
 */
#include "core/codecs/uuid_text.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <vector>

namespace zun::core {
namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

UuidParseError fail(std::string message) { return UuidParseError{std::move(message)}; }

// Counts characters as utf8_next steps through them, so the length message is in characters rather
// than bytes.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += utf8_next(text, i).length;
    return count;
}

}  // namespace

Result<UuidBytes, UuidParseError> parse_uuid(std::string_view text) {
    std::string_view body = text;
    // Keeps reported positions relative to the original text; a stripped '{' makes the first body
    // character position 2.
    std::size_t position_offset = 0;  // characters removed in front of body
    constexpr std::string_view kUrn = "urn:uuid:";
    // 45 is the 9-character prefix plus 36; 38 is 36 plus two braces. A urn with 32 plain digits
    // is 41 long, is not stripped, and fails at 'u', position 1.
    if (body.size() == 45 && body.substr(0, kUrn.size()) == kUrn) {
        body.remove_prefix(kUrn.size());
        position_offset = kUrn.size();
    } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, 36);
        position_offset = 1;
    }

    // The first character that can be part of no form decides first.
    std::size_t position = 1 + position_offset;
    for (std::size_t i = 0; i < body.size(); ++position) {
        const Utf8Step step = utf8_next(body, i);
        // Any non-ASCII character is refused, even valid UTF-8, and is shown whole through
        // utf8_lossy.
        if (!step.valid || step.code_point >= 0x80 || (hex_value(body[i]) < 0 && body[i] != '-')) {
            const std::string_view found = body.substr(i, step.length);
            return fail(fmt::format("invalid character: found `{}` at {}", utf8_lossy(found), position));
        }
        i += step.length;
    }

    std::string hex;
    if (body.find('-') == std::string_view::npos) {
        // The length is measured on the whole input; a braced 36-character body with no hyphens
        // reports 38.
        if (body.size() != 32) return fail(fmt::format("invalid length: found {}", char_count(text)));
        hex = body;
    } else {
        std::vector<std::string_view> groups;
        std::size_t start = 0;
        while (true) {
            const std::size_t dash = body.find('-', start);
            // The last group runs to the end of the body. Adjacent hyphens make empty groups, so
            // "a--b" counts as 3 groups.
            groups.push_back(body.substr(start, dash == std::string_view::npos ? dash : dash - start));
            if (dash == std::string_view::npos) break;
            start = dash + 1;
        }
        if (groups.size() != 5) return fail(fmt::format("invalid group count: expected 5, found {}", groups.size()));
        constexpr std::size_t kLengths[] = {8, 4, 4, 4, 12};
        for (std::size_t g = 0; g < 5; ++g) {
            if (groups[g].size() != kLengths[g]) {
                return fail(fmt::format("invalid group length in group {}: expected {}, found {}", g + 1,
                                        kLengths[g], groups[g].size()));
            }
            hex += groups[g];
        }
    }

    UuidBytes out{};
    for (std::size_t i = 0; i < 16; ++i) {
        // At this point every character is a hex digit and hex holds exactly 32 of them, so
        // hex_value cannot return -1 here.
        out[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    }
    return out;
}

void append_uuid_text(std::string& out, const UuidBytes& uuid) {
    constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 produce the 8-4-4-4-12 digit groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[uuid[i] >> 4]);
        out.push_back(kDigits[uuid[i] & 0xF]);
    }
}

}  // namespace zun::core
