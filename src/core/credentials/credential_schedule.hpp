#pragma once
// When a credential is fetched again: the pure arithmetic of the credential
// cache, every instant passed in so that it can be tested without a clock.
// Sums saturate at the ends of the clock's range: a stated expiry centuries
// away, or an enormous credential_ttl, means "not in this process's life".

#include "core/credentials/credential.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace zun::core {

// Refresh a credential with a stated expiry this long before it; with less
// time left, after half of what is left. Also the cap of the
// authentication-failure backoff.
inline constexpr std::chrono::seconds kExpiryMargin{300};
// The shortest delay computed from an expiry, the retry delay after a failed
// fetch, and the most the backoff starts from.
inline constexpr std::chrono::seconds kMinRefreshDelay{5};
// After a failed fetch the provider is called again only once more than this
// many whole seconds have passed.
inline constexpr std::int64_t kProviderCallSpacingSeconds = 4;
// The backoff doubles at most this many times.
inline constexpr std::uint32_t kBackoffExponentCap = 6;
// The background refresher checks at least this often, and at most this often.
inline constexpr std::chrono::seconds kRefresherMaxSleep{60};
inline constexpr std::chrono::seconds kRefresherMinSleep{1};
inline constexpr std::chrono::seconds kDefaultCredentialTtl{600};

// `seconds` (finite, above 0) as a duration; saturates at the largest one.
std::chrono::nanoseconds credential_ttl_from_seconds(double seconds) noexcept;

// How long a fresh credential is used before the next fetch: the ttl when it
// states no expiry; else the time left less kExpiryMargin, or half the time
// left when under kExpiryMargin, never less than kMinRefreshDelay.
std::chrono::nanoseconds next_refresh_delay(std::optional<WallTime> expires_at, std::chrono::nanoseconds ttl,
                                            WallTime wall_now) noexcept;

// How long after a credential was obtained a rejection of it may force a
// refresh: min(ttl, 5 s) doubled once per forced refresh already granted (at
// most kBackoffExponentCap times), capped at kExpiryMargin.
std::chrono::nanoseconds auth_failure_backoff(std::chrono::nanoseconds ttl, std::uint32_t forced_refreshes) noexcept;

// Whether a failed fetch at `last_call` is too recent for another provider
// call at `now`; also true when `now` reads earlier than `last_call`.
bool provider_call_too_soon(SteadyTime last_call, SteadyTime now) noexcept;

// The background refresher's next sleep: until `next_refresh`, clamped to
// [kRefresherMinSleep, kRefresherMaxSleep].
std::chrono::nanoseconds refresher_wait(SteadyTime next_refresh, SteadyTime now) noexcept;

SteadyTime saturating_add(SteadyTime at, std::chrono::nanoseconds delay) noexcept;
WallTime saturating_add(WallTime at, std::chrono::nanoseconds delay) noexcept;

}  // namespace zun::core
