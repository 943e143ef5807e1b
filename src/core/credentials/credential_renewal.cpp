#include "core/credentials/credential_renewal.hpp"

#include "common/oneshot.hpp"
#include "core/runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <utility>

namespace zun::core {

Result<void, std::string> renew_expired_credential(CredentialState& state) {
    if (!state.credential_expired()) return {};
    Result<void, std::string> renewed = state.refresh_credential();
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
    namespace asio = boost::asio;
    using Renewed = Result<void, std::string>;
    if (!state->credential_expired()) co_return Renewed();
    Runtime& runtime = runtime_here();
    auto [sender, receiver] = make_oneshot<Renewed>();
    // The job owns its handle on the state: a task that stops waiting
    // leaves the refresh to finish and record its outcome there.
    runtime.spawn_blocking([state = std::move(state), sender = std::move(sender)]() mutable {
        sender.send(renew_expired_credential(*state));
    });
    auto [ec, renewed] = co_await receiver.receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    if (!renewed) co_return std::string("the credential refresh ended without a result");
    co_return std::move(*renewed);
}

}  // namespace zun::core
