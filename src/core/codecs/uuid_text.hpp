#pragma once
// UUIDs as 16 bytes, most significant first, and their text forms.

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zun::core {

using UuidBytes = std::array<std::uint8_t, 16>;

// Accepts 32 hexadecimal digits (either case) plain, in the hyphenated
// 8-4-4-4-12 grouping, that grouping in braces, or with the "urn:uuid:"
// prefix. The failure says what is wrong: "invalid character: found `{}` at
// {}" (1-based character position), "invalid group count: expected 5,
// found {}", "invalid group length in group {}: expected {}, found {}"
// (groups counted from 1) or "invalid length: found {}" (in characters).
struct UuidParseError {
    std::string message;
};
Result<UuidBytes, UuidParseError> parse_uuid(std::string_view text);

// 32 lowercase hexadecimal digits in groups 8-4-4-4-12 joined by "-".
void append_uuid_text(std::string& out, const UuidBytes& uuid);

}  // namespace zun::core
