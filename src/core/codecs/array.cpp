/*
 * Decodes the server's binary array form into nested DecodedValue lists. decode_array runs one
 * ByteCursor through read_array_header and then element_count calls of read_array_element, sending
 * each non-NULL element's bytes to decode_binary_value. The cursor must end empty. The flat
 * row-major result is regrouped by nest only when there are two or more dimensions.
 */
#include "core/codecs/array.hpp"

#include "core/codecs/decode_binary_value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace zun::core {
namespace {

// Lists are reserved up to this many elements from the announced count; a
// corrupt count must not be able to force a huge allocation before the bytes
// behind it have been seen.
constexpr std::size_t kReserveCap = 4096;

// The array's own failures carry these prefixes; an element's decoder message is returned without
// either.
std::string array_failure(std::string_view reason) { return fmt::format("cannot decode array: {}", reason); }
std::string element_failure(std::string_view reason) {
    return fmt::format("cannot decode array element: {}", reason);
}

// Groups the row-major `flat` list into nested lists, the innermost of the
// last dimension's length. Every length is above 0.
std::vector<DecodedValue> nest(std::vector<DecodedValue> flat, const std::vector<std::int32_t>& lengths) {
    // Runs from the innermost dimension outward, grouping lengths[d] items per row, so lengths {2,
    // 3} turn six items into two lists of three. Dimension 0 is never grouped because the returned
    // list itself holds it. Needs nonempty lengths and flat.size() equal to their product, so that
    // every row is full.
    for (std::size_t d = lengths.size() - 1; d > 0; --d) {
        const auto width = static_cast<std::size_t>(lengths[d]);
        std::vector<DecodedValue> grouped;
        grouped.reserve(flat.size() / width);
        for (std::size_t start = 0; start < flat.size(); start += width) {
            DecodedValue::List row;
            row.items.reserve(width);
            std::move(flat.begin() + static_cast<std::ptrdiff_t>(start),
                      flat.begin() + static_cast<std::ptrdiff_t>(start + width), std::back_inserter(row.items));
            grouped.emplace_back(std::move(row));
        }
        flat = std::move(grouped);
    }
    return flat;
}

}  // namespace

Result<ArrayHeader, std::string> read_array_header(ByteCursor& cursor) {
    const auto ndim = cursor.read<std::int32_t>();
    const auto has_null = cursor.read<std::int32_t>();
    const auto element_oid = cursor.read<std::uint32_t>();
    if (!ndim || !has_null || !element_oid) return std::string("failed to fill whole buffer");
    if (*ndim < 0) return std::string("invalid dimension count");

    ArrayHeader header{*element_oid, {}, 0};
    // Product of the lengths: 2 by 3 gives 6, any length of 0 gives 0, and no dimensions give 0
    // too.
    std::int32_t total = *ndim == 0 ? 0 : 1;
    for (std::int32_t d = 0; d < *ndim; ++d) {
        const auto length = cursor.read<std::int32_t>();
        const auto lower_bound = cursor.read<std::int32_t>();
        if (!length || !lower_bound) return std::string("failed to fill whole buffer");
        if (*length < 0) return std::string("invalid dimension size");
        // The product must fit int32; two dimensions of 65536 each overflow and fail.
        if (__builtin_mul_overflow(total, *length, &total)) return std::string("too many array elements");
        header.lengths.push_back(*length);
    }
    header.element_count = static_cast<std::size_t>(total);
    return header;
}

Result<std::optional<std::string_view>, std::string> read_array_element(ByteCursor& cursor) {
    const auto length = cursor.read<std::int32_t>();
    if (!length) return std::string("failed to fill whole buffer");
    // Any negative length, not only -1, marks NULL and takes no bytes.
    if (*length < 0) return std::optional<std::string_view>();
    const auto bytes = cursor.take(static_cast<std::size_t>(*length));
    if (!bytes) return std::string("invalid value length");
    return std::optional<std::string_view>(*bytes);
}

Result<DecodedValue::List, std::string> decode_array(const wire::PgType& element, std::string_view raw) {
    ByteCursor cursor(raw);
    auto header = read_array_header(cursor);
    if (!header) return array_failure(header.error());
    const std::vector<std::int32_t>& lengths = header->lengths;
    if (lengths.size() > kMaxArrayDimensions) {
        return fmt::format("array has more than {} dimensions", kMaxArrayDimensions);
    }

    std::vector<DecodedValue> flat;
    flat.reserve(std::min(header->element_count, kReserveCap));
    for (std::size_t i = 0; i < header->element_count; ++i) {
        auto bytes = read_array_element(cursor);
        if (!bytes) return element_failure(bytes.error());
        if (!*bytes) {
            flat.emplace_back(DecodedValue::Null{});
            continue;
        }
        auto value = decode_binary_value(element, **bytes);
        if (!value) return std::move(value).error();
        flat.push_back(std::move(value).value());
    }
    // Bytes after the last announced element fail the whole array.
    if (!cursor.empty()) return element_failure(kArrayNotDrained);

    if (lengths.size() > 1) {
        // nest needs every length above 0; a single dimension of length 0 simply gives an empty
        // list.
        if (std::find(lengths.begin(), lengths.end(), 0) != lengths.end()) {
            return std::string("array dimension of length 0 in a multi-dimensional array");
        }
        return DecodedValue::List{nest(std::move(flat), lengths)};
    }
    return DecodedValue::List{std::move(flat)};
}

}  // namespace zun::core
