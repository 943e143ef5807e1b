#pragma once
// Time limits that the driver's settings give as a number of seconds.

#include <chrono>
#include <optional>

namespace zun::core {

// The limit a setting in seconds asks for: none when the setting is absent
// or not above 0 (0, negative values and NaN all mean "no limit"). A value
// so large that a deadline built from it would overflow the clock (about 146
// years and more, infinity included) is no limit either: it could never be
// reached anyway.
std::optional<std::chrono::nanoseconds> seconds_limit(std::optional<double> seconds) noexcept;

}  // namespace zun::core
