#pragma once
// bit and varbit in binary, shown as their string of 0 and 1 characters
// (Python has no bit-string class). The failure texts are complete.

#include "common/result.hpp"
#include "core/codecs/decoded_value.hpp"

#include <string>
#include <string_view>

namespace zun::core {

// Bit length (signed 32-bit), then the bits packed most significant first,
// the last byte padded. Bytes beyond the packed bits are ignored.
Result<DecodedValue::Text, std::string> decode_bit_text(std::string_view raw);

}  // namespace zun::core
