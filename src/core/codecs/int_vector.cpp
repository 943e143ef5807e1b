/*
 * Decodes int2vector and oidvector values, which arrive in the binary array layout, into the
 * blank-separated text the server prints. read_vector reads the array header, then each element
 * through a per-type decoder, collecting optional values so that null elements print as NULL, and
 * format_values joins them. Failures are bare reasons, left for the caller to prefix with the
 * type's name.
 */
#include "core/codecs/int_vector.hpp"

#include "core/codecs/array.hpp"
#include "core/codecs/byte_cursor.hpp"
#include "core/codecs/primitive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace zun::core {
namespace {

constexpr std::uint32_t kInt2VectorOid = 22;
// Caps the up-front reservation, so a header claiming a huge element count cannot force a large
// allocation before any element is read.
constexpr std::size_t kReserveCap = 4096;

template <class T>
std::string format_values(std::span<const std::optional<T>> values) {
    std::string text;
    for (const auto& value : values) {
        // A blank goes before every value but the first: {1, null, 3} gives "1 NULL 3".
        if (!text.empty()) text += ' ';
        if (value) {
            fmt::format_to(std::back_inserter(text), "{}", *value);
        } else {
            text += "NULL";
        }
    }
    return text;
}

// Reads every element with `decode`, which gives the value or a reason.
template <class T, class Decode>
Result<DecodedValue::Text, std::string> read_vector(std::string_view raw, Decode&& decode) {
    ByteCursor cursor(raw);
    auto header = read_array_header(cursor);
    if (!header) return std::move(header).error();
    // A vector is one-dimensional; a header with more lengths is refused.
    if (header->lengths.size() > 1) return std::string("array contains too many dimensions");

    std::vector<std::optional<T>> values;
    values.reserve(std::min(header->element_count, kReserveCap));
    for (std::size_t i = 0; i < header->element_count; ++i) {
        auto bytes = read_array_element(cursor);
        if (!bytes) return std::move(bytes).error();
        // A null element is kept as an empty optional and printed as NULL.
        if (!*bytes) {
            values.emplace_back();
            continue;
        }
        auto value = decode(**bytes);
        if (!value) return std::move(value).error();
        values.emplace_back(*value);
    }
    // Bytes left after the last counted element are refused rather than ignored.
    if (!cursor.empty()) return std::string(kArrayNotDrained);
    return DecodedValue::Text{format_int_vector(std::span<const std::optional<T>>(values))};
}

}  // namespace

std::string format_int_vector(std::span<const std::optional<std::uint32_t>> values) {
    return format_values(values);
}

std::string format_int_vector(std::span<const std::optional<std::int16_t>> values) {
    return format_values(values);
}

Result<DecodedValue::Text, std::string> decode_int_vector_text(const wire::PgType& vector_type,
                                                               std::string_view raw) {
    if (vector_type.oid() == kInt2VectorOid) {
        // int2vector is recognised by its OID, and its elements are read as int2.
        return read_vector<std::int16_t>(raw, [](std::string_view bytes) { return decode_int2(bytes); });
    }
    const wire::PgType* element = vector_type.kind().element();
    // When the kind names no element type, the vector type itself is handed to PgOid::from_sql.
    const wire::PgType& element_type = element ? *element : vector_type;
    return read_vector<std::uint32_t>(raw, [&](std::string_view bytes) -> Result<std::uint32_t, std::string> {
        auto oid = PgOid::from_sql(element_type, bytes);
        if (!oid) return std::move(oid).error();
        return oid->value;
    });
}

}  // namespace zun::core
