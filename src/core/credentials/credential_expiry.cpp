/*
 * Validates a float expiry given in epoch seconds and converts it to a system-clock time. Error
 * texts use plain_decimal, so the value appears without an exponent.
 */
#include "core/credentials/credential_expiry.hpp"

#include <charconv>
#include <cmath>

namespace zun::core {

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

std::string unusable(double x, const char* why) {
    return "expires_at is not a usable timestamp (" + plain_decimal(x) +
           "): cannot convert float seconds to Duration: " + why;
}

}  // namespace

std::string plain_decimal(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    char buffer[400];
    // Fixed format with no precision gives the shortest round-trip digits. 400 bytes fit the
    // largest double's 309 integer digits.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
    if (ec != std::errc()) return "?";
    return std::string(buffer, end);
}

Result<WallTime, std::string> expires_at_to_system_time(double x) {
    if (x < 0.0) return unusable(x, "value is negative");
    if (std::isnan(x) || std::isinf(x) || x >= kTwoTo64) return unusable(x, "value is either too big or NaN");
    // Values from 2^63 up to just below 2^64 get this separate out-of-range text.
    if (x >= kTwoTo63) return "expires_at is out of range: " + plain_decimal(x);

    double whole = std::floor(x);
    // Nanoseconds are rounded, so 1.9999999999 rounds to 1e9 and carries into 2 s and 0 ns.
    long long nanos = std::llround((x - whole) * 1e9);
    if (nanos >= 1'000'000'000) {
        whole += 1.0;
        nanos -= 1'000'000'000;
    }
    using WallDuration = WallTime::duration;
    const double limit = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(WallDuration::max()).count());
    // Whole seconds at or past the clock's maximum clamp to WallTime::max instead of overflowing.
    if (whole >= limit) return WallTime::max();
    const auto since_epoch = std::chrono::seconds(static_cast<long long>(whole)) + std::chrono::nanoseconds(nanos);
    return WallTime(std::chrono::duration_cast<WallDuration>(since_epoch));
}

}  // namespace zun::core
