#include "core/credentials/usable_credential.hpp"

#include "core/credentials/credential_renewal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace zun::core {

namespace asio = boost::asio;

namespace {

QueryOutcome renewal_failed(CredentialFailure failure) {
    DriverError error{std::move(failure.text), DriverErrorKind::Connection, nullptr};
    error.raised = std::move(failure.escaped);
    return QueryOutcome::Error{std::move(error)};
}

// The renewal as one side of a race: nothing when it lost (the other side's
// win cancelled its wait), and an unexpected failure (no blocking thread
// could be had) as a failure text, so that it can never leave the race
// waiting for the other side alone.
asio::awaitable<std::optional<RefreshResult>> renewal_in_race(std::shared_ptr<CredentialState> credential) {
    try {
        co_return co_await renew_expired_credential_async(std::move(credential), nullptr);
    } catch (const boost::system::system_error&) {
        co_return std::nullopt;
    } catch (const std::exception& failure) {
        co_return RefreshResult(CredentialFailure::because(
            std::string("django_zun: the database credential expired and could not be renewed: ") + failure.what()));
    }
}

}  // namespace

asio::awaitable<QueryOutcome> with_usable_credential(std::shared_ptr<CredentialState> credential,
                                                     std::shared_ptr<CancelCell> cell,
                                                     asio::awaitable<QueryOutcome> operation) {
    if (credential) {
        auto renewed = co_await renew_expired_credential_async(std::move(credential), std::move(cell));
        // Cancelled: the awaitable drops whatever outcome comes.
        if (!renewed) co_return cancelled_outcome();
        if (!*renewed) co_return renewal_failed(std::move(*renewed).error());
    }
    co_return co_await std::move(operation);
}

asio::awaitable<void> deliver_with_usable_credential(std::shared_ptr<CredentialState> credential,
                                                     asio::awaitable<QueryOutcome> operation,
                                                     OneshotSender<QueryOutcome> sender) {
    // The race costs nothing while the credential is fresh.
    if (credential->credential_expired()) {
        using namespace asio::experimental::awaitable_operators;
        auto first = co_await (renewal_in_race(std::move(credential)) ||
                               sender.closed(asio::as_tuple(asio::use_awaitable)));
        // The receiving end went first: nobody waits for the outcome.
        if (first.index() == 1) co_return;
        std::optional<RefreshResult>& renewed = std::get<0>(first);
        if (!renewed) co_return;
        if (!*renewed) {
            (void)sender.send(renewal_failed(std::move(*renewed).error()));
            co_return;
        }
    }
    QueryOutcome outcome = co_await std::move(operation);
    (void)sender.send(std::move(outcome));
}

}  // namespace zun::core
