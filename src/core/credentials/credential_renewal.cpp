#include "core/credentials/credential_renewal.hpp"

#include "core/credentials/credential_refresher.hpp"
#include "core/outcomes/driver_error.hpp"

#include <optional>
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

// What the caller learns from a refresh made because the credential expired.
RefreshResult judge_renewal(const CredentialState& state, RefreshResult refreshed) {
    // An interrupt or an exit request goes back to the caller whatever else
    // happened meanwhile.
    if (!refreshed && refreshed.error().escaped) return refreshed;
    if (state.stopped()) return driver_closed();
    if (!refreshed) return not_renewed(refreshed.error().text);
    if (state.credential_expired()) {
        // Nothing was due yet, within the spacing after the last provider
        // call: that call's own outcome is why the credential is still the
        // expired one. A failure stays recorded until the next success.
        if (std::optional<std::string> failed = state.last_error()) return not_renewed(*failed);
        return CredentialFailure::because(
            "django_zun: the database credential is past its stated expiry and the provider returned another "
            "expired one");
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
