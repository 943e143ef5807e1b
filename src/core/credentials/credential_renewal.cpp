#include "core/credentials/credential_renewal.hpp"

#include "core/credentials/credential_refresher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <utility>

namespace zun::core {

Result<void, std::string> renew_expired_credential(CredentialState& state, BlockInterrupt* interrupt) {
    if (!state.credential_expired()) return {};
    Result<void, std::string> renewed = state.refresh_credential(interrupt);
    if (!renewed) {
        return "django_zun: the database credential expired and could not be renewed: " + renewed.error();
    }
    if (state.credential_expired()) {
        return std::string(
            "django_zun: the database credential is past its stated expiry and the provider returned another "
            "expired one");
    }
    return {};
}

boost::asio::awaitable<Result<void, std::string>> renew_expired_credential_async(
    std::shared_ptr<CredentialState> state) {
    using Renewed = Result<void, std::string>;
    if (!state->credential_expired()) co_return Renewed();
    co_return co_await run_on_blocking_pool(
        std::move(state), [](CredentialState& s) { return renew_expired_credential(s); });
}

}  // namespace zun::core
