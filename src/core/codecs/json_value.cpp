/*
 * Writes a JsonValue tree back out as compact JSON text. append_json_compact visits the variant,
 * writes null, booleans and integers itself, hands strings and object keys to append_json_string
 * and doubles to append_json_double, and calls itself for each array element and object member.
 * Every step appends to the caller's string, so the output grows in document order, with object
 * members following the map's key order.
 */
#include "core/codecs/json_value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

namespace zun::core {
namespace {

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

void append_json_double(std::string& out, double value) {
    // The tree holds finite numbers only; anything else would make the text
    // unreadable, so it degrades to null rather than to invalid JSON.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[32];
    // With no format argument to_chars writes the shortest text that reads back as the same
    // double, choosing fixed or exponent form.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;  // 32 bytes always hold the shortest form of a double
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // The shortest form of 3.0 is "3", which would read back as an integer, so it becomes "3.0";
    // "-0" becomes "-0.0"; "1e+300" already has an exponent and is left alone.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

void append_json_compact(std::string& out, const JsonValue& value) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, JsonValue::Null>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
                fmt::format_to(std::back_inserter(out), "{}", v);
            } else if constexpr (std::is_same_v<T, double>) {
                append_json_double(out, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                append_json_string(out, v);
            } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
                out.push_back('[');
                bool first = true;
                for (const JsonValue& item : v) {
                    // A comma goes before every element except the first, so an empty array writes
                    // just "[]".
                    if (!first) out.push_back(',');
                    first = false;
                    append_json_compact(out, item);
                }
                out.push_back(']');
            } else {
                out.push_back('{');
                bool first = true;
                for (const auto& [key, item] : v) {
                    if (!first) out.push_back(',');
                    first = false;
                    append_json_string(out, key);
                    out.push_back(':');
                    append_json_compact(out, item);
                }
                out.push_back('}');
            }
        },
        value.value);
}

}  // namespace zun::core
