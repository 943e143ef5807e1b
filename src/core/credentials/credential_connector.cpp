#include "core/credentials/credential_connector.hpp"

#include "core/credentials/credential_refresher.hpp"
#include "core/runtime/runtime.hpp"
#include "wire/connect/connect.hpp"
#include "wire/errors/db_error.hpp"

#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace zun::core {

namespace asio = boost::asio;

namespace {

using Opened = wire::WireResult<OpenedConnection>;

asio::awaitable<Opened> open_with(const wire::Config& config, const wire::TlsConnector& tls,
                                  const CredentialSnapshot& credential) {
    wire::Config own = config;
    own.password = *credential.password;
    if (credential.username) own.user = *credential.username;
    Runtime& runtime = runtime_here();
    auto connected = co_await wire::connect(std::move(own), tls, runtime.blocking_executor());
    if (!connected) co_return std::move(connected).error();
    wire::NewConnection fresh = std::move(connected).value();
    TaskHandle driver = spawn_drive_connection(runtime.executor(), std::move(fresh.connection));
    co_return OpenedConnection{std::move(fresh.client), std::move(driver)};
}

// The attempt's end when the forced refresh's provider call let an
// interrupt or an exit request through: the caller raises it as it is,
// the server's rejection behind it in the chain.
wire::Error carrying_escape(wire::Error rejected, CredentialFailure escape) {
    return wire::Error::authentication(std::make_unique<ForeignExceptionError>(
        std::move(escape.text), std::move(escape.escaped), wire::Error::box(std::move(rejected))));
}

}  // namespace

bool is_auth_failure(const wire::Error& error) noexcept {
    const wire::DbError* db = error.db_error();
    if (db == nullptr) return false;
    const std::string_view code = db->code().code();
    return code.size() >= 2 && code.substr(0, 2) == "28";
}

asio::awaitable<Opened> connect_with_credential(wire::Config config, wire::TlsConnector tls,
                                                std::shared_ptr<CredentialState> state, CredentialSnapshot first,
                                                OpenedFor opened_for) {
    Opened attempt = co_await open_with(config, tls, first);
    if (attempt) {
        state->note_connected();
        co_return attempt;
    }
    if (!is_auth_failure(attempt.error())) co_return attempt;

    CredentialSnapshot current = state->snapshot();
    if (!current.differs_from(first)) {
        if (!state->note_auth_failure()) co_return attempt;
        const EscapeOwner owner = opened_for == OpenedFor::caller ? EscapeOwner::caller : EscapeOwner::nobody;
        std::optional<RefreshResult> refreshed;
        try {
            refreshed = co_await refresh_credential_async(state, nullptr, owner);
        } catch (const boost::system::system_error&) {
            throw;  // this attempt was stopped (the creation limit ran out)
        } catch (const std::exception&) {
            // No blocking thread could be had: as a failed refresh.
        }
        if (refreshed && !*refreshed && refreshed->error().escaped)
            co_return carrying_escape(std::move(attempt).error(), std::move(*refreshed).error());
        if (!refreshed || !*refreshed) co_return attempt;
        current = state->snapshot();
        if (!current.differs_from(first)) co_return attempt;
    }

    // The one retry; its outcome, failure included, is the answer.
    Opened retry = co_await open_with(config, tls, current);
    if (retry) state->note_connected();
    co_return retry;
}

asio::awaitable<Opened> CredentialConnector::create(const wire::Config& config, OpenedFor opened_for) {
    // Handles only: the snapshot is two reference-count increments, and the
    // read lock is held just for them.
    return connect_with_credential(config, tls_, state_, state_->snapshot(), opened_for);
}

}  // namespace zun::core
