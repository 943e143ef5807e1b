/*
 * Turns a binary bit string into text with one '0' or '1' per bit, after checking that the packed
 * bytes cover the announced bit length.
 */
#include "core/codecs/bit_string.hpp"

#include "core/codecs/byte_cursor.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace zun::core {

Result<DecodedValue::Text, std::string> decode_bit_text(std::string_view raw) {
    if (raw.size() < 4) return fmt::format("varbit too short: {} bytes", raw.size());
    const auto length = load_be<std::int32_t>(raw.data());
    if (length < 0) return fmt::format("varbit: negative bit length {}", length);
    const auto bits = static_cast<std::size_t>(length);
    // Bytes rounded up: 10 bits need 2.
    const std::size_t needed = bits / 8 + (bits % 8 != 0 ? 1 : 0);
    const std::string_view packed = raw.substr(4);
    if (packed.size() < needed) {
        return fmt::format("varbit: {} bits need {} bytes, got {}", bits, needed, packed.size());
    }
    std::string text(bits, '0');
    for (std::size_t i = 0; i < bits; ++i) {
        // Bit i sits in byte i/8, most significant first, so bit 9 is 0x40 of the second byte.
        if (static_cast<unsigned char>(packed[i / 8]) & (0x80u >> (i % 8))) text[i] = '1';
    }
    return DecodedValue::Text{std::move(text)};
}

}  // namespace zun::core
