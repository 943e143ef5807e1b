#pragma once
// The 64-bit key under which the prepare gate counts an SQL text: SipHash-1-3
// with both keys zero over the text's UTF-8 bytes followed by one 0xFF byte.
// The trailing byte keeps the digest identical to the one Rust's standard
// hasher gives a string, so counts stay comparable with tools built on it.

#include <cstdint>
#include <string_view>

namespace zun::core {

// Reads the text in place: no copy, whatever its length.
std::uint64_t sql_digest(std::string_view sql) noexcept;

}  // namespace zun::core
