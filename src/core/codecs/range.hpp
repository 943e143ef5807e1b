#pragma once
// Ranges and multiranges in the server's binary format. A range is a flags
// byte, then each bound that is not infinite as a length (negative for a
// bound without value) and its bytes; a multirange is a range count and each
// range as a length and its bytes.

#include "common/result.hpp"
#include "core/codecs/byte_cursor.hpp"
#include "core/codecs/decoded_value.hpp"
#include "wire/types/pg_type.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zun::core {

inline constexpr std::uint8_t kRangeEmpty = 0x01;
inline constexpr std::uint8_t kRangeLowerInclusive = 0x02;
inline constexpr std::uint8_t kRangeUpperInclusive = 0x04;
inline constexpr std::uint8_t kRangeLowerInfinite = 0x08;
inline constexpr std::uint8_t kRangeUpperInfinite = 0x10;

struct RangeBound {
    enum class Kind : std::uint8_t { Unbounded, Inclusive, Exclusive };
    Kind kind;
    std::optional<std::string_view> bytes;  // none for a bound without value
};

// Reads one bound off the front of `cursor` as `flags` describe it through
// the two masks of that side. Failures are bare reasons.
Result<RangeBound, std::string> read_range_bound(std::uint8_t flags, ByteCursor& cursor,
                                                 std::uint8_t infinite_mask, std::uint8_t inclusive_mask);

// A range of `subtype` values. An absent bound (infinite, or sent without
// value) reads as an open side: "(" or ")".
Result<DecodedValue::Range, std::string> decode_range(const wire::PgType& subtype, std::string_view raw);

// The ranges of a multirange of `subtype` values; bytes after the last range
// are ignored.
Result<DecodedValue::Multirange, std::string> decode_multirange(const wire::PgType& subtype,
                                                                std::string_view raw);

}  // namespace zun::core
