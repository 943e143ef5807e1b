/*
 * Implements the checks the pool runs on an idle connection before reuse: a jittered lifetime and
 * an idle limit, read from clock instants, and a status check, read from the client's last status
 * byte. pre_recycle_hooks wraps them as RecycleHooks, which the pool runs in order.
 */
#include "core/pool/pre_recycle.hpp"

#include "core/runtime/seconds_limit.hpp"

#include <cmath>
#include <utility>

namespace zun::core {

namespace {

using std::chrono::nanoseconds;

// `later - earlier`, or zero when `later` is not after `earlier`.
nanoseconds elapsed_between(Clock::time_point earlier, Clock::time_point later) noexcept {
    const auto d = std::chrono::duration_cast<nanoseconds>(later - earlier);
    // The clamp makes a reading that lies before its reference instant count as zero time, so that
    // case alone never expires a connection.
    return d.count() > 0 ? d : nanoseconds::zero();
}

}  // namespace

RecycleLimits RecycleLimits::from_seconds(std::optional<double> max_lifetime, std::optional<double> max_idle) {
    return RecycleLimits{seconds_limit(max_lifetime), seconds_limit(max_idle), Clock::now()};
}

double lifetime_jitter(std::uint64_t elapsed_ns) noexcept {
    std::uint64_t x = elapsed_ns + 0x9e3779b97f4a7c15ULL;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    // The top 53 bits fit a double's mantissa exactly, so unit spans [0, 1) and never rounds up to
    // 1.
    const double unit = static_cast<double>(x >> 11) / 9007199254740992.0;  // 2^53
    return 0.9 + 0.2 * unit;
}

std::optional<nanoseconds> connection_lifetime(const RecycleLimits& limits, Clock::time_point created) noexcept {
    if (!limits.max_lifetime) return std::nullopt;
    const auto elapsed = static_cast<std::uint64_t>(elapsed_between(limits.epoch, created).count());
    const std::int64_t total = limits.max_lifetime->count();
    // A max_lifetime of 3600 s gives a base of 3600.0; with a jitter of 0.95 the lifetime becomes
    // floor(3420e9) ns, that is 3420 s.
    const double base = static_cast<double>(total / 1'000'000'000) +
                        static_cast<double>(total % 1'000'000'000) / 1e9;
    const double scaled_nanos = std::floor(base * lifetime_jitter(elapsed) * 1e9);
    // Beyond what the clock can count, the limit can never be reached.
    if (!(scaled_nanos < 9223372036854775807.0)) return std::nullopt;
    return nanoseconds(static_cast<std::int64_t>(scaled_nanos));
}

std::optional<std::string> check_lifetime_idle(const RecycleLimits& limits, const ConnectionMetrics& metrics,
                                               Clock::time_point now) {
    // Age runs from creation and is compared with this connection's own jittered lifetime, so
    // connections made at different instants can expire at different ages.
    if (auto lifetime = connection_lifetime(limits, metrics.created)) {
        if (elapsed_between(metrics.created, now) > *lifetime) return std::string(kLifetimeIdleMessage);
    }
    if (limits.max_idle) {
        // A connection that was never reused counts its idle time from creation: with max_idle 60
        // s, one created 90 s ago and never reused has 90 > 60 and is dropped.
        const Clock::time_point since = metrics.last_reused.value_or(metrics.created);
        if (elapsed_between(since, now) > *limits.max_idle) return std::string(kLifetimeIdleMessage);
    }
    return std::nullopt;
}

std::optional<std::string_view> unusable_status(const wire::Client& client) noexcept {
    if (client.is_closed()) return "Unknown";
    switch (client.ready_status()) {
        case 'I':
            return std::nullopt;
        case 'T':
            return "InTrans";
        case 'E':
            return "InError";
        default:
            return "Unknown";
    }
}

std::optional<std::string> check_return_state(const wire::Client& client) {
    const auto status = unusable_status(client);
    if (!status) return std::nullopt;
    std::string message = "django_zun pool: connection returned in ";
    message += *status;
    message += " state, discarding";
    return message;
}

// The limits are captured by value and the clock is read at each call, so each checkout is judged
// at its own instant.
RecycleHook lifetime_idle_hook(RecycleLimits limits) {
    return [limits](const wire::Client&, const ConnectionMetrics& metrics) {
        return check_lifetime_idle(limits, metrics, Clock::now());
    };
}

RecycleHook return_state_hook() {
    return [](const wire::Client& client, const ConnectionMetrics&) { return check_return_state(client); };
}

std::vector<RecycleHook> pre_recycle_hooks(std::optional<double> pool_max_lifetime,
                                           std::optional<double> pool_max_idle) {
    std::vector<RecycleHook> hooks;
    // The lifetime hook goes first, so an expired connection is dropped before its status is read.
    if (pool_max_lifetime || pool_max_idle)
        hooks.push_back(lifetime_idle_hook(RecycleLimits::from_seconds(pool_max_lifetime, pool_max_idle)));
    hooks.push_back(return_state_hook());
    return hooks;
}

}  // namespace zun::core
