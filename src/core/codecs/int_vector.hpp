#pragma once
// int2vector and oidvector: one-dimensional arrays of int2 or oid that the
// system catalogs use, shown as the server prints them ("1 2 3").

#include "common/result.hpp"
#include "core/codecs/decoded_value.hpp"
#include "wire/types/pg_type.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zun::core {

// The values in decimal separated by single blanks, NULL for a null element;
// no elements give the empty text.
std::string format_int_vector(std::span<const std::optional<std::uint32_t>> values);
std::string format_int_vector(std::span<const std::optional<std::int16_t>> values);

// A value of `vector_type` (int2vector or oidvector, whose element type its
// kind names). Failures are bare reasons; the caller names the type.
Result<DecodedValue::Text, std::string> decode_int_vector_text(const wire::PgType& vector_type,
                                                               std::string_view raw);

}  // namespace zun::core
