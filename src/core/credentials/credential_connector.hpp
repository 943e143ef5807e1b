#pragma once
// The pool's connection factory for a driver with a credential provider:
// every new connection logs in with the current credential of the
// CredentialState instead of the Config's own password (and, when the
// credential names one, user).
//
// When the server rejects a credential that is still the current one, the
// connector may force one refresh (within the state's backoff) and retries
// once with the new credential; when another attempt has already replaced
// the credential, it retries at once. Never more than two attempts. The
// pool's creation limit bounds the whole of it, the forced refresh included.
// The forced refresh runs for whom the connection is opened for: an
// interrupt or an exit request its provider call lets through ends the
// attempt, carried in its error to the caller; for the warm-up it is a
// failure like any other.

#include "core/pool/connection_factory.hpp"
#include "core/credentials/credential_state.hpp"

#include <memory>

namespace zun::core {

// Whether a connect failure is the server rejecting the credential: its
// cause is a server error of SQLSTATE class "28".
bool is_auth_failure(const wire::Error& error) noexcept;

// Opens one connection starting from `first` (the credential current when the
// attempt began), with the rules above.
boost::asio::awaitable<wire::WireResult<OpenedConnection>> connect_with_credential(
    wire::Config config, wire::TlsConnector tls, std::shared_ptr<CredentialState> state, CredentialSnapshot first,
    OpenedFor opened_for = OpenedFor::caller);

class CredentialConnector final : public ConnectionFactory {
public:
    CredentialConnector(wire::TlsConnector tls, std::shared_ptr<CredentialState> state)
        : tls_(std::move(tls)), state_(std::move(state)) {}

    boost::asio::awaitable<wire::WireResult<OpenedConnection>> create(const wire::Config& config,
                                                                      OpenedFor opened_for) override;
    const wire::TlsConnector* cancel_tls() const noexcept override { return &tls_; }

private:
    wire::TlsConnector tls_;
    std::shared_ptr<CredentialState> state_;
};

}  // namespace zun::core
