#include "core/credentials/usable_credential.hpp"

#include "core/credentials/credential_renewal.hpp"

#include <utility>

namespace zun::core {

boost::asio::awaitable<QueryOutcome> with_usable_credential(std::shared_ptr<CredentialState> credential,
                                                           boost::asio::awaitable<QueryOutcome> operation) {
    if (credential) {
        auto renewed = co_await renew_expired_credential_async(std::move(credential));
        if (!renewed)
            co_return QueryOutcome::Error{DriverError{std::move(renewed).error(), DriverErrorKind::Connection, nullptr}};
    }
    co_return co_await std::move(operation);
}

}  // namespace zun::core
