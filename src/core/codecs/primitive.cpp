/*
 * Decodes fixed-width binary values. read_exact checks that the bytes are exactly the width of the
 * target and reads them big-endian through load_be; the integer decoders return that directly and
 * the float decoders reinterpret the loaded bits with std::bit_cast. bool, the OID types and uuid
 * check their sizes themselves, and char_text and is_oid_like work on values already read.
 */
#include "core/codecs/primitive.hpp"

#include "core/codecs/byte_cursor.hpp"

#include <fmt/format.h>

#include <bit>

namespace zun::core {
namespace {

// A value of exactly sizeof(T) bytes; the two ways to miss it read
// differently so that a truncated value is told from an oversized one.
template <class T>
Result<T, std::string> read_exact(std::string_view raw) {
    // An int4 given 3 bytes reports "failed to fill whole buffer"; given 5 bytes it reports
    // "invalid buffer size".
    if (raw.size() < sizeof(T)) return std::string("failed to fill whole buffer");
    if (raw.size() > sizeof(T)) return std::string("invalid buffer size");
    return load_be<T>(raw.data());
}

}  // namespace

Result<bool, std::string> decode_bool(std::string_view raw) {
    if (raw.size() != 1) return std::string("invalid buffer size");
    return raw.front() != 0;
}

Result<std::uint8_t, std::string> decode_char(std::string_view raw) { return read_exact<std::uint8_t>(raw); }

std::string char_text(std::uint8_t byte) {
    if (byte < 0x80) return std::string(1, static_cast<char>(byte));
    // Two-byte UTF-8 for U+0080..U+00FF: 0xE9 gives C3 A9.
    return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

Result<std::int16_t, std::string> decode_int2(std::string_view raw) { return read_exact<std::int16_t>(raw); }
Result<std::int32_t, std::string> decode_int4(std::string_view raw) { return read_exact<std::int32_t>(raw); }
Result<std::int64_t, std::string> decode_int8(std::string_view raw) { return read_exact<std::int64_t>(raw); }

Result<float, std::string> decode_float4(std::string_view raw) {
    auto bits = read_exact<std::uint32_t>(raw);
    if (!bits) return std::move(bits).error();
    // The float's bits travel as a big-endian integer of the same width, so loading them as one
    // and reinterpreting yields the value.
    return std::bit_cast<float>(*bits);
}

Result<double, std::string> decode_float8(std::string_view raw) {
    auto bits = read_exact<std::uint64_t>(raw);
    if (!bits) return std::move(bits).error();
    return std::bit_cast<double>(*bits);
}

Result<PgOid, std::string> PgOid::from_sql(const wire::PgType& type, std::string_view raw) {
    // Unlike the other decoders here, this failure text names the type itself.
    if (raw.size() != 4) {
        return fmt::format("invalid buffer size for {}: expected 4 bytes, got {}", type.name(), raw.size());
    }
    return PgOid{load_be<std::uint32_t>(raw.data())};
}

// Any OID not listed, including the array types, gives false.
bool is_oid_like(std::uint32_t type_oid) noexcept {
    switch (type_oid) {
        case 24:    // regproc
        case 26:    // oid
        case 2202:  // regprocedure
        case 2203:  // regoper
        case 2204:  // regoperator
        case 2205:  // regclass
        case 2206:  // regtype
        case 3734:  // regconfig
        case 3769:  // regdictionary
        case 4089:  // regnamespace
        case 4096:  // regrole
        case 4191:  // regcollation
            return true;
        default:
            return false;
    }
}

Result<std::array<std::uint8_t, 16>, std::string> decode_uuid(std::string_view raw) {
    if (raw.size() != 16) return std::string("invalid message length: uuid size mismatch");
    std::array<std::uint8_t, 16> bytes;
    // Bytes are copied in order, with no reordering or validation.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(raw[i]);
    return bytes;
}

}  // namespace zun::core
