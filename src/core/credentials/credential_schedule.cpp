/*
 * Turns instants and durations passed in by callers into refresh delays, rejection backoffs,
 * provider-call spacing and refresher sleeps, reading no clock itself. Sums and differences of
 * instants go through overflow-checked helpers that saturate at the clock's range instead of
 * wrapping.
 */
#include "core/credentials/credential_schedule.hpp"

#include <algorithm>
#include <limits>

namespace zun::core {

namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kLongest = nanoseconds::max();

// `at` + `delay` (delay >= 0) on any time_point, saturating at its maximum.
template <class TimePoint>
TimePoint add_saturating(TimePoint at, nanoseconds delay) noexcept {
    using Duration = typename TimePoint::duration;
    const auto step = std::chrono::duration_cast<Duration>(delay).count();
    typename Duration::rep sum;
    // The delay is first truncated to the clock's own tick; a sum that overflows yields the
    // clock's maximum instant.
    if (__builtin_add_overflow(at.time_since_epoch().count(), step, &sum)) return TimePoint::max();
    return TimePoint(Duration(sum));
}

// `later` - `earlier` as nanoseconds, 0 when negative, saturating.
template <class TimePoint>
nanoseconds span(TimePoint earlier, TimePoint later) noexcept {
    // Equal or reversed instants give zero, so an expiry already passed leaves nothing remaining.
    if (later <= earlier) return nanoseconds::zero();
    using Duration = typename TimePoint::duration;
    typename Duration::rep difference;
    if (__builtin_sub_overflow(later.time_since_epoch().count(), earlier.time_since_epoch().count(), &difference))
        return kLongest;
    return std::chrono::duration_cast<nanoseconds>(Duration(difference));
}

}  // namespace

nanoseconds credential_ttl_from_seconds(double seconds) noexcept {
    const double limit = static_cast<double>(kLongest.count()) / 1e9;
    // Negated so that NaN saturates too; 2.5 gives 2,500,000,000 ns, with any fraction of a
    // nanosecond truncated.
    if (!(seconds < limit)) return kLongest;
    return nanoseconds(static_cast<nanoseconds::rep>(seconds * 1e9));
}

nanoseconds next_refresh_delay(std::optional<WallTime> expires_at, nanoseconds ttl, WallTime wall_now) noexcept {
    if (!expires_at) return ttl;
    const nanoseconds remaining = span(wall_now, *expires_at);
    // Compared in whole seconds: 1000 s left gives 700 s, and 120 s left gives 60 s.
    nanoseconds delay = std::chrono::duration_cast<std::chrono::seconds>(remaining) < kExpiryMargin
                            ? remaining / 2
                            : remaining - kExpiryMargin;
    // An expiry already passed (zero left) or 6 s left (3 s) is raised to 5 s.
    if (delay <= kMinRefreshDelay) delay = kMinRefreshDelay;
    return delay;
}

nanoseconds auth_failure_backoff(nanoseconds ttl, std::uint32_t forced_refreshes) noexcept {
    const nanoseconds base = std::min<nanoseconds>(ttl, kMinRefreshDelay);
    // At most 5 s × 64, far from any overflow.
    const nanoseconds backoff = base * (std::int64_t{1} << std::min(forced_refreshes, kBackoffExponentCap));
    // With a 600 s ttl, two granted refreshes give 5 s × 4 = 20 s; six or more give 320 s, capped
    // at 300 s.
    return std::min<nanoseconds>(backoff, kExpiryMargin);
}

bool provider_call_too_soon(SteadyTime last_call, SteadyTime now) noexcept {
    if (now < last_call) return true;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span(last_call, now));
    // In whole seconds, 4.9 s after the call is still too soon, and 5.0 s is not.
    return whole.count() <= kProviderCallSpacingSeconds;
}

nanoseconds refresher_wait(SteadyTime next_refresh, SteadyTime now) noexcept {
    const nanoseconds wait = span(now, next_refresh);
    // A next_refresh already past gives zero, so the refresher still sleeps 1 s.
    if (wait < kRefresherMinSleep) return kRefresherMinSleep;
    if (wait > kRefresherMaxSleep) return kRefresherMaxSleep;
    return wait;
}

SteadyTime saturating_add(SteadyTime at, nanoseconds delay) noexcept { return add_saturating(at, delay); }
WallTime saturating_add(WallTime at, nanoseconds delay) noexcept { return add_saturating(at, delay); }

}  // namespace zun::core
