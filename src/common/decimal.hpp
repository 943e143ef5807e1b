#pragma once
// Strict unsigned decimal parsing: an optional single leading '+', then one or
// more ASCII digits and nothing else, within the type's range. No blanks, no
// sign other than '+', no empty text.

#include <concepts>
#include <optional>
#include <string_view>

namespace zun {

template <std::unsigned_integral T>
constexpr std::optional<T> parse_unsigned(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    constexpr T max = static_cast<T>(~T{0});
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

}  // namespace zun
