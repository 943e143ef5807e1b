#include "core/runtime/seconds_limit.hpp"

#include <cmath>
#include <cstdint>

namespace zun::core {

std::optional<std::chrono::nanoseconds> seconds_limit(std::optional<double> seconds) noexcept {
    if (!seconds || !(*seconds > 0.0)) return std::nullopt;
    // 2^62 ns leaves the steady clock's now() (time since boot) room to add.
    constexpr double kMaxNanos = 4611686018427387904.0;
    const double nanos = std::floor(*seconds * 1e9);
    if (!(nanos < kMaxNanos)) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace zun::core
