/*
 * The integer helpers produce the big-endian forms the decoders read, and field and null_field add
 * the 32-bit length prefix used inside arrays and ranges. render walks the DecodedValue variant
 * recursively, handing JSON to render_json and range bounds back to itself, so nested values
 * render in one pass. decode_text joins decode_binary_value and render into the single string that
 * the test tables compare against.
 */
#pragma once
// Shared by the binary decoding tests: building wire values byte by byte,
// and a compact text of a DecodedValue so that expected values fit in tables.

#include "common/quote.hpp"
#include "core/codecs/decode_binary_value.hpp"
#include "core/codecs/json_value.hpp"
#include "core/codecs/decoded_value.hpp"
#include "wire/types/pg_type.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace zun::core::test {

// Big-endian bytes of an integer.
template <class T>
std::string be(T v) {
    using U = std::make_unsigned_t<T>;
    // Converting to the unsigned type first makes the right shifts well defined for negative
    // values, so i32(-1) gives four 0xFF bytes.
    const U u = static_cast<U>(v);
    std::string out;
    // The shift starts at the top byte, for example 56 for an 8-byte type, and steps down by 8 to
    // 0, so the most significant byte comes first.
    for (int shift = 8 * (static_cast<int>(sizeof(T)) - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((u >> shift) & 0xFF));
    }
    return out;
}
inline std::string i16(std::int16_t v) { return be(v); }
inline std::string i32(std::int32_t v) { return be(v); }
inline std::string u32(std::uint32_t v) { return be(v); }
inline std::string i64(std::int64_t v) { return be(v); }

// Each value becomes one byte; callers pass values from 0 to 255.
inline std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (const unsigned v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A length-prefixed field, as array elements and range bounds are sent.
inline std::string field(std::string_view value) { return i32(static_cast<std::int32_t>(value.size())) + std::string(value); }
// A length of -1 with no bytes following marks a NULL field.
inline std::string null_field() { return i32(-1); }

// The lookup result is dereferenced without a check, so only oids that from_oid knows may be
// passed.
inline wire::PgType builtin(std::uint32_t oid) { return *wire::PgType::from_oid(oid); }

// Integers carry an i or u prefix and doubles a d, so expected texts show which number kind was
// decoded. Strings and keys go through debug_quote.
inline void render_json(std::string& out, const JsonValue& value) {
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, JsonValue::Null>) {
                out += "null";
            } else if constexpr (std::is_same_v<V, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                out += fmt::format("i{}", v);
            } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                out += fmt::format("u{}", v);
            } else if constexpr (std::is_same_v<V, double>) {
                out += fmt::format("d{}", v);
            } else if constexpr (std::is_same_v<V, std::string>) {
                out += debug_quote(v);
            } else if constexpr (std::is_same_v<V, JsonValue::Array>) {
                out += '[';
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i) out += ',';
                    render_json(out, v[i]);
                }
                out += ']';
            } else {
                out += '{';
                bool first = true;
                for (const auto& [key, member] : v) {
                    if (!first) out += ',';
                    first = false;
                    out += debug_quote(key);
                    out += ':';
                    render_json(out, member);
                }
                out += '}';
            }
        },
        value.value);
}

// Declared ahead of render_range because render_range and render call each other.
inline std::string render(const DecodedValue& value);

// Month and day are padded to two digits; the year is printed as is.
inline std::string render_date(const CivilDate& d) { return fmt::format("{}-{:02}-{:02}", d.year, d.month, d.day); }

inline std::string render_range(const DecodedValue::Range& r) {
    // A range renders as empty only with no bound text and neither bound. Otherwise the first
    // bound character, each bound or - for a missing side, and the rest of the bound text, as in
    // [int 1,int 5).
    if (r.bounds.empty() && !r.lower && !r.upper) return "empty";
    return fmt::format("{}{},{}{}", r.bounds.substr(0, 1), r.lower ? render(*r.lower) : "-",
                       r.upper ? render(*r.upper) : "-", r.bounds.substr(1));
}

// One token per value: "int 5", "text \"a\"", "[int 1, null]", ...
inline std::string render(const DecodedValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            using D = DecodedValue;
            if constexpr (std::is_same_v<V, D::Null>) {
                return "null";
            } else if constexpr (std::is_same_v<V, D::Bool>) {
                return v.value ? "true" : "false";
            } else if constexpr (std::is_same_v<V, D::Int>) {
                return fmt::format("int {}", v.value);
            } else if constexpr (std::is_same_v<V, D::Float>) {
                return fmt::format("float {}", v.value);
            } else if constexpr (std::is_same_v<V, D::Text>) {
                return "text " + debug_quote(v.value);
            } else if constexpr (std::is_same_v<V, D::Bytes>) {
                std::string hex;
                for (const char c : v.value) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
                return "bytes " + hex;
            } else if constexpr (std::is_same_v<V, D::JsonbText>) {
                return "jsonb " + debug_quote(v.value);
            } else if constexpr (std::is_same_v<V, D::Json>) {
                std::string out = "json ";
                render_json(out, v.value);
                return out;
            } else if constexpr (std::is_same_v<V, D::Numeric>) {
                return "numeric " + v.text;
            } else if constexpr (std::is_same_v<V, D::List>) {
                std::string out = "[";
                for (std::size_t i = 0; i < v.items.size(); ++i) {
                    if (i) out += ", ";
                    out += render(v.items[i]);
                }
                return out + "]";
            } else if constexpr (std::is_same_v<V, D::Interval>) {
                return fmt::format("interval {}d {}s {}us", v.days, v.seconds, v.microseconds);
            } else if constexpr (std::is_same_v<V, D::Date>) {
                return "date " + render_date(v.value);
            } else if constexpr (std::is_same_v<V, D::Time>) {
                return fmt::format("time {}s {}ns", v.seconds, v.nanoseconds);
            } else if constexpr (std::is_same_v<V, D::TimeTz>) {
                // {:+} always prints the offset's sign, so a zero offset shows as +0.
                return fmt::format("timetz {}s {}ns {:+}", v.seconds, v.nanoseconds, v.offset_seconds);
            } else if constexpr (std::is_same_v<V, D::TimestampTz>) {
                return fmt::format("timestamptz {} {}s {}ns", render_date(v.date), v.seconds, v.nanoseconds);
            } else if constexpr (std::is_same_v<V, D::Timestamp>) {
                return fmt::format("timestamp {} {}s {}ns", render_date(v.date), v.seconds, v.nanoseconds);
            } else if constexpr (std::is_same_v<V, D::Uuid>) {
                std::string hex;
                for (const auto b : v.bytes) hex += fmt::format("{:02x}", b);
                return "uuid " + hex;
            } else if constexpr (std::is_same_v<V, D::Range>) {
                return "range " + render_range(v);
            } else {
                std::string out = "multirange {";
                for (std::size_t i = 0; i < v.ranges.size(); ++i) {
                    if (i) out += ", ";
                    out += render_range(v.ranges[i]);
                }
                return out + "}";
            }
        },
        value.storage());
}

// The rendered value, or "error: " and the message.
inline std::string decode_text(const wire::PgType& type, std::string_view raw) {
    // On failure the error is a string and is appended to the "error: " prefix.
    auto decoded = decode_binary_value(type, raw);
    if (!decoded) return "error: " + decoded.error();
    return render(*decoded);
}

}  // namespace zun::core::test
