#pragma once
// The TLS client configuration of one driver: protocol versions, the
// server-certificate verifier with its trusted roots, and the optional client
// certificate. Built once, never changed, and shared by every connection and
// cancel request of the driver, on any thread.

#include "common/result.hpp"
#include "wire/connect/client_identity.hpp"
#include "wire/errors/io_error.hpp"
#include "wire/connect/openssl_handle.hpp"
#include "wire/connect/server_cert_verifier.hpp"
#include "wire/connect/server_name.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zun::wire {

// The server-certificate check chosen from the sslmode text.
enum class TlsVerify : std::uint8_t {
    None,    // DangerousNoVerify
    CaOnly,  // CaOnlyVerifier
    Full,    // FullVerifier
};

// A shared handle: copies refer to the same configuration.
class TlsConnector {
public:
    // TLS 1.2 and 1.3, OpenSSL's default cipher suites and groups, no ALPN,
    // `verifier`'s policy, and `identity` for client-certificate
    // authentication when given. Failures: the verifier's configuration
    // text, or client_auth_error's text when the chain or key is refused
    // (unparsable, or a key that does not belong to the certificate).
    static Result<TlsConnector, std::string> build(std::shared_ptr<const ServerCertVerifier> verifier,
                                                   const ClientIdentity* identity);

    // A client session for one handshake with `name`: SNI for a DNS name
    // (none for an IP literal) and the name the verifier expects.
    Result<SslPtr, IoError> new_session(const ServerName& name) const;

    const ServerCertVerifier& verifier() const noexcept { return *inner_->verifier; }

private:
    struct Inner {
        SslCtxPtr context;
        std::shared_ptr<const ServerCertVerifier> verifier;
    };
    explicit TlsConnector(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<const Inner> inner_;
};

// "client auth: {error}".
std::string client_auth_error(std::string_view tls_error);

// What PgDriver.connect gives for TLS, besides the sslmode's SslMode.
struct TlsConnectorOptions {
    TlsVerify verify = TlsVerify::None;
    std::optional<std::string> ca_cert_path;
    std::optional<std::string> client_cert_path;
    std::optional<std::string> client_key_path;
};

// Builds the driver's connector, in this order: the client certificate and
// key must be both given or both absent ("sslcert and sslkey must both be
// set or both unset"); the certificate chain, then the key are loaded; for
// CaOnly and Full the trusted roots are loaded (ca_cert_path is not read for
// None); the verifier (CaOnly over an empty set: verifier_build_error) and
// the connector are built. A failure is the text of its step, without the
// "TLS config error: " the caller puts before it.
Result<TlsConnector, std::string> build_tls_connector(const TlsConnectorOptions& options);

}  // namespace zun::wire
