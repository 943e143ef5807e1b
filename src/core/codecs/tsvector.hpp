#pragma once
// tsvector in binary, shown as the server prints it: 'lexeme':1A,3 ...
// (Python has no class for it). The failure texts are the bare reasons; the
// caller says which type's value failed.

#include "common/result.hpp"
#include "core/codecs/decoded_value.hpp"

#include <string>
#include <string_view>

namespace zun::core {

// Lexeme count (signed 32-bit; none when not above 0), then per lexeme its
// NUL-terminated UTF-8 text, a position count (signed 16-bit) and that many
// 16-bit position words: the position in the low 14 bits, the weight in the
// top two (3 A, 2 B, 1 C, 0 none). Bytes after the last lexeme are ignored.
Result<DecodedValue::Text, std::string> decode_tsvector(std::string_view raw);

}  // namespace zun::core
