/*
 * Decodes binary range and multirange values into DecodedValue. decode_range reads the flags byte,
 * then the lower and upper bound in that order from one shared ByteCursor through
 * read_range_bound, requires the cursor to be used up, decodes each present bound with
 * decode_binary_value for the subtype and writes the bracket pair. decode_multirange reads a range
 * count and then that many length-prefixed bodies, handing each to decode_range.
 */
#include "core/codecs/range.hpp"

#include "core/codecs/decode_binary_value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace zun::core {
namespace {

// As for arrays: the announced count reserves at most this many ranges.
constexpr std::size_t kReserveCap = 1024;

// Prefix for failures of the range's own layout; failures from decoding a bound's value are passed
// on without it.
std::string range_failure(std::string_view reason) { return fmt::format("cannot decode range: {}", reason); }

// The decoded value of a bound, null when the bound has none.
Result<std::unique_ptr<DecodedValue>, std::string> bound_value(const wire::PgType& subtype,
                                                               const RangeBound& bound) {
    // An empty pointer stands for a bound with no value, whether unbounded or sent with a negative
    // length.
    if (!bound.bytes) return std::unique_ptr<DecodedValue>();
    auto value = decode_binary_value(subtype, *bound.bytes);
    if (!value) return std::move(value).error();
    return std::make_unique<DecodedValue>(std::move(value).value());
}

}  // namespace

Result<RangeBound, std::string> read_range_bound(std::uint8_t flags, ByteCursor& cursor,
                                                 std::uint8_t infinite_mask, std::uint8_t inclusive_mask) {
    // An infinite bound takes no bytes from the cursor, so the upper bound's length is read next.
    if (flags & infinite_mask) return RangeBound{RangeBound::Kind::Unbounded, std::nullopt};
    const auto kind = (flags & inclusive_mask) ? RangeBound::Kind::Inclusive : RangeBound::Kind::Exclusive;
    const auto length = cursor.read<std::int32_t>();
    if (!length) return std::string("failed to fill whole buffer");
    // A negative length gives a bound with no bytes, and nothing more is read for it.
    if (*length < 0) return RangeBound{kind, std::nullopt};
    const auto bytes = cursor.take(static_cast<std::size_t>(*length));
    if (!bytes) return std::string("invalid message size");
    return RangeBound{kind, *bytes};
}

Result<DecodedValue::Range, std::string> decode_range(const wire::PgType& subtype, std::string_view raw) {
    ByteCursor cursor(raw);
    const auto flags = cursor.read<std::uint8_t>();
    if (!flags) return range_failure("failed to fill whole buffer");
    // Only a flags byte exactly equal to kRangeEmpty takes this path; with other bits set it is
    // read as bounds.
    if (*flags == kRangeEmpty) {
        if (!cursor.empty()) return range_failure("invalid message size");
        return DecodedValue::Range{};
    }

    // Lower must be read before upper because both consume from the same cursor in wire order.
    auto lower = read_range_bound(*flags, cursor, kRangeLowerInfinite, kRangeLowerInclusive);
    if (!lower) return range_failure(lower.error());
    auto upper = read_range_bound(*flags, cursor, kRangeUpperInfinite, kRangeUpperInclusive);
    if (!upper) return range_failure(upper.error());
    if (!cursor.empty()) return range_failure("invalid message size");

    auto lower_value = bound_value(subtype, *lower);
    if (!lower_value) return std::move(lower_value).error();
    auto upper_value = bound_value(subtype, *upper);
    if (!upper_value) return std::move(upper_value).error();

    std::string bounds;
    // A side is closed only when it is inclusive and has a value, so an inclusive lower bound with
    // an infinite upper bound gives "[)".
    bounds += lower->kind == RangeBound::Kind::Inclusive && *lower_value ? '[' : '(';
    bounds += upper->kind == RangeBound::Kind::Inclusive && *upper_value ? ']' : ')';
    return DecodedValue::Range{std::move(lower_value).value(), std::move(upper_value).value(), std::move(bounds)};
}

Result<DecodedValue::Multirange, std::string> decode_multirange(const wire::PgType& subtype,
                                                                std::string_view raw) {
    ByteCursor cursor(raw);
    const auto count = cursor.read<std::int32_t>();
    if (!count) return fmt::format("multirange too short: {} bytes", raw.size());
    if (*count < 0) return fmt::format("multirange: negative range count {}", *count);

    DecodedValue::Multirange multirange;
    // The announced count only bounds the reservation; the vector still grows past the cap as
    // ranges actually arrive.
    multirange.ranges.reserve(std::min(static_cast<std::size_t>(*count), kReserveCap));
    for (std::int32_t i = 0; i < *count; ++i) {
        const auto length = cursor.read<std::int32_t>();
        if (!length) return std::string("multirange: truncated range length");
        if (*length < 0) return fmt::format("multirange: negative range length {}", *length);
        // An empty result from take means fewer bytes remain than this range's length announces.
        const auto body = cursor.take(static_cast<std::size_t>(*length));
        if (!body) return std::string("multirange: truncated range body");
        auto range = decode_range(subtype, *body);
        if (!range) return std::move(range).error();
        multirange.ranges.push_back(std::move(range).value());
    }
    return multirange;
}

}  // namespace zun::core
