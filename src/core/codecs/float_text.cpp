#include "core/codecs/float_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace zun::core {

namespace {

// Below this every double's unit in the last place is under 1, so a
// positional form of the fewest characters (what to_chars writes without a
// format) has its integer digits exact and no other digits than the
// shortest round-trip ones. Above it to_chars would write the exact integer
// where the layout below pads the shortest digits with zeros.
constexpr double kPlainLimit = 1e15;

}  // namespace

void append_float_text(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    if (std::fabs(value) < kPlainLimit) {
        // The shortest form that reads back: positional whenever that is not
        // longer than the scientific one. Below the limit a positional form
        // carries exactly the shortest round-trip digits, as laid out below.
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
        (void)ec;
        if (std::find(buf, end, 'e') == end) {
            out.append(buf, end);
            return;
        }
    }
    // The shortest round-trip digits come in scientific form ("d.ddde±xx");
    // the digits and the exponent are then laid out positionally.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;  // 64 bytes always hold a double in scientific form
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    std::string_view exp_text = sci.substr(e + 1);
    const bool negative_exponent = exp_text.front() == '-';
    if (exp_text.front() == '-' || exp_text.front() == '+') exp_text.remove_prefix(1);
    long exponent = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (negative_exponent) exponent = -exponent;
    // Digits standing before the decimal point.
    const long point = exponent + 1;
    const auto count = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
}

}  // namespace zun::core
