#pragma once
// Fixed-width values in binary: bool, "char", the integers, the floats, the
// object identifiers and uuid. The failure texts are the bare reasons; the
// caller says which type's value failed.

#include "common/result.hpp"
#include "wire/types/pg_type.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zun::core {

// One byte, any non-zero value true (the server only sends 0 and 1).
Result<bool, std::string> decode_bool(std::string_view raw);

// "char" is one byte, read as the character of that code point: a byte
// above 0x7F is no UTF-8 text on its own, so 0x80..0xFF read as
// U+0080..U+00FF.
Result<std::uint8_t, std::string> decode_char(std::string_view raw);
// The UTF-8 text of the one-character string of `byte`.
std::string char_text(std::uint8_t byte);

Result<std::int16_t, std::string> decode_int2(std::string_view raw);
Result<std::int32_t, std::string> decode_int4(std::string_view raw);
Result<std::int64_t, std::string> decode_int8(std::string_view raw);
Result<float, std::string> decode_float4(std::string_view raw);
Result<double, std::string> decode_float8(std::string_view raw);

// oid and the reg* types: an unsigned 32-bit number.
struct PgOid {
    std::uint32_t value;

    static Result<PgOid, std::string> from_sql(const wire::PgType& type, std::string_view raw);
};

// True for oid and the reg* types, which all travel as a bare OID.
bool is_oid_like(std::uint32_t type_oid) noexcept;

Result<std::array<std::uint8_t, 16>, std::string> decode_uuid(std::string_view raw);

}  // namespace zun::core
