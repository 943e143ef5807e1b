#include "core/credentials/usable_credential.hpp"

#include "core/credentials/credential_renewal.hpp"

#include <utility>

namespace zun::core {

boost::asio::awaitable<QueryOutcome> with_usable_credential(std::shared_ptr<CredentialState> credential,
                                                           std::shared_ptr<CancelCell> cell,
                                                           boost::asio::awaitable<QueryOutcome> operation) {
    if (credential) {
        auto renewed = co_await renew_expired_credential_async(std::move(credential), std::move(cell));
        // Cancelled: the awaitable drops whatever outcome comes.
        if (!renewed) co_return error_outcome("cancelled", DriverErrorKind::Connection);
        if (!*renewed) {
            CredentialFailure failure = std::move(*renewed).error();
            DriverError error{std::move(failure.text), DriverErrorKind::Connection, nullptr};
            error.raised = std::move(failure.escaped);
            co_return QueryOutcome::Error{std::move(error)};
        }
    }
    co_return co_await std::move(operation);
}

}  // namespace zun::core
