#pragma once
// The checks an idle connection must pass before the pool hands it out
// again. They judge only local state (two clock readings, the status byte of
// the last ReadyForQuery, the request-channel flag), so reusing a connection
// costs no exchange with the server. A connection that fails one is dropped
// and the checkout carries on with the next idle connection or a new one;
// the message says why, but nobody is shown it.

#include "wire/channel/client.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zun::core {

using Clock = std::chrono::steady_clock;

// The pool's bookkeeping of one connection.
struct ConnectionMetrics {
    Clock::time_point created;
    // Set each time the connection is handed out again from the idle queue;
    // none until its first reuse.
    std::optional<Clock::time_point> last_reused;
    std::uint64_t reuse_count = 0;
};

// A check on an idle connection: nullopt keeps it, a message drops it.
using RecycleHook =
    std::function<std::optional<std::string>(const wire::Client& client, const ConnectionMetrics& metrics)>;

inline constexpr std::string_view kLifetimeIdleMessage =
    "django_zun pool: connection exceeded max_lifetime/max_idle, recycling";

// The limits of the lifetime and idle check, fixed when the pool is built.
struct RecycleLimits {
    std::optional<std::chrono::nanoseconds> max_lifetime;
    std::optional<std::chrono::nanoseconds> max_idle;
    // Connection ages are spread out relative to this instant.
    Clock::time_point epoch;

    // From the driver's settings in seconds: a limit exists only for a value
    // above 0; `epoch` is now.
    static RecycleLimits from_seconds(std::optional<double> max_lifetime, std::optional<double> max_idle);
};

// The factor in [0.9, 1.1) that scales max_lifetime for a connection created
// `elapsed_ns` nanoseconds after the epoch: SplitMix64's output function
// mapped onto the interval. A pure function of the creation time, so one
// connection always gets the same lifetime while connections opened
// together do not all expire together.
double lifetime_jitter(std::uint64_t elapsed_ns) noexcept;

// max_lifetime scaled by the jitter of the connection created at `created`;
// nullopt without max_lifetime, or when the scaled value is too large to be
// reached (no limit then).
std::optional<std::chrono::nanoseconds> connection_lifetime(const RecycleLimits& limits,
                                                            Clock::time_point created) noexcept;

// The lifetime and idle check at instant `now`: the connection goes when its
// age is strictly above its lifetime, or when the time since its last reuse
// (since its creation when never reused) is strictly above max_idle.
std::optional<std::string> check_lifetime_idle(const RecycleLimits& limits, const ConnectionMetrics& metrics,
                                               Clock::time_point now);

// "Unknown" for a closed connection, else by the status byte: nullopt for
// 'I' (keep), "InTrans" for 'T', "InError" for 'E', "Unknown" for anything
// else.
std::optional<std::string_view> unusable_status(const wire::Client& client) noexcept;

// A connection left in a transaction block, a failed one, or with its I/O
// task ended goes: "django_zun pool: connection returned in {} state,
// discarding" with the status name.
std::optional<std::string> check_return_state(const wire::Client& client);

RecycleHook lifetime_idle_hook(RecycleLimits limits);
RecycleHook return_state_hook();

// The hooks of a driver's pool, in the order they run: the lifetime and idle
// check when either setting was given at all (even as 0 or below, which
// leaves that limit unset), then the return-state check, always.
std::vector<RecycleHook> pre_recycle_hooks(std::optional<double> pool_max_lifetime,
                                           std::optional<double> pool_max_idle);

}  // namespace zun::core
