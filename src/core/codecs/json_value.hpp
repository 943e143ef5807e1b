#pragma once
// A JSON document as a tree. Objects are ordered maps keyed by the UTF-8
// bytes of their member names, each name once, so a tree always writes its
// members in ascending byte order whatever order they were added in.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace zun::core {

struct JsonValue {
    struct Null {
        friend bool operator==(Null, Null) noexcept { return true; }
    };
    using Array = std::vector<JsonValue>;
    // std::string compares as unsigned bytes, which for UTF-8 is code-point order.
    using Object = std::map<std::string, JsonValue, std::less<>>;
    // Numbers: a signed or unsigned 64-bit integer, or a finite double.
    using Storage = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;

    Storage value;

    friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

// The tree as JSON text without any white space. Strings get JSON escapes
// (the short forms, \u00XX for other control characters) and keep every
// other character as its UTF-8 bytes; a double keeps a fraction or an
// exponent so that it reads back as a non-integer number ("1.0", "1e+300").
void append_json_compact(std::string& out, const JsonValue& value);

}  // namespace zun::core
