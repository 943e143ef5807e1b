#include "core/credentials/credential_renewal.hpp"

#include "core/credentials/credential_refresher.hpp"
#include "core/outcomes/driver_error.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ratio>
#include <string>
#include <utility>

namespace zun::core {

namespace {

// A closed driver says so, as its pool would.
CredentialFailure driver_closed() { return CredentialFailure::because(pool_driver_error(PoolError::closed()).message); }

CredentialFailure not_renewed(const std::string& reason) {
    return CredentialFailure::because("django_zun: the database credential expired and could not be renewed: " +
                                      reason);
}

// `span` in seconds with one decimal, rounded up and at least 0.1: the
// earliest a call may find a fetch due.
std::string tenths_of_seconds(std::chrono::nanoseconds span) {
    using Tenths = std::chrono::duration<std::int64_t, std::deci>;
    const std::int64_t tenths = std::max<std::int64_t>(1, std::chrono::ceil<Tenths>(span).count());
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// What the caller learns from a refresh made because the credential expired.
RefreshResult judge_renewal(const CredentialState& state, RefreshResult refreshed) {
    // An interrupt or an exit request goes back to the caller whatever else
    // happened meanwhile.
    if (!refreshed && refreshed.error().escaped) return refreshed;
    if (state.stopped()) return driver_closed();
    if (!refreshed) return not_renewed(refreshed.error().text);
    if (state.credential_expired()) {
        // Nothing was due yet, so the provider was not asked: the last
        // call's own outcome is why the credential is still the expired
        // one. A failure stays recorded until the next success.
        const CredentialState::Standing standing = state.standing();
        if (standing.last_error) return not_renewed(*standing.last_error);
        if (standing.answered_expired) {
            return CredentialFailure::because(
                "django_zun: the database credential is past its stated expiry and the provider returned another "
                "expired one");
        }
        // The provider's last answer was good and has expired since: it
        // has not been asked since then.
        return CredentialFailure::because(
            "django_zun: the database credential is past its stated expiry; the provider will next be asked for "
            "one in " +
            tenths_of_seconds(standing.next_fetch_in) + " s");
    }
    return {};
}

}  // namespace

RefreshResult renew_expired_credential(CredentialState& state, BlockInterrupt* interrupt) {
    if (!state.credential_expired()) return {};
    if (state.stopped()) return driver_closed();
    return judge_renewal(state, state.refresh_credential(interrupt));
}

boost::asio::awaitable<std::optional<RefreshResult>> renew_expired_credential_async(
    std::shared_ptr<CredentialState> state, std::shared_ptr<CancelCell> cell) {
    if (!state->credential_expired()) co_return RefreshResult();
    if (state->stopped()) co_return driver_closed();
    std::optional<RefreshResult> refreshed = co_await refresh_credential_async(state, std::move(cell));
    if (!refreshed) co_return std::nullopt;
    co_return judge_renewal(*state, std::move(*refreshed));
}

}  // namespace zun::core
