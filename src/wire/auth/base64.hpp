#pragma once
// Standard base64 (RFC 4648 alphabet, '=' padding) for the SCRAM exchange,
// whose salts, proofs and signatures travel as base64 attribute values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zun::wire {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding: only the standard alphabet, a length that is a multiple of
// four, padding only at the end and zero bits in the unused part of the last
// symbol. Anything else, whitespace included, gives nullopt: a server value
// that is not canonical base64 is malformed, not something to repair.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace zun::wire
