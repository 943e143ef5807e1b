#pragma once
// How a connection judges the certificate the server presents. OpenSSL runs
// the checks itself (chain building, validity dates, key usage, name match,
// and the handshake signature made with the certificate's key, which no
// verifier can switch off); a verifier decides which of its rejections end
// the handshake and which name the certificate must carry.
//
//   DangerousNoVerify  sslmode disable/allow/prefer/require: any certificate.
//   CaOnlyVerifier     verify-ca: the chain must lead to a trusted root; the
//                      name is not checked.
//   FullVerifier       verify-full: the chain and the server's name.

#include "common/result.hpp"
#include "wire/errors/io_error.hpp"
#include "wire/connect/root_cert_store.hpp"
#include "wire/connect/server_name.hpp"

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

namespace zun::wire {

class ServerCertVerifier {
public:
    virtual ~ServerCertVerifier() = default;

    // Applies the policy to a client configuration being built: verify mode,
    // verify callback, trusted roots. The TLS library's text on failure.
    virtual Result<void, std::string> configure(SSL_CTX* context) const = 0;

    // Names the server that one handshake is made for, on a session made
    // from a configured context.
    virtual Result<void, IoError> expect_server(SSL* session, const ServerName& name) const = 0;

    // For debug output: the verifier and what it wraps.
    virtual std::string describe() const = 0;
};

class DangerousNoVerify final : public ServerCertVerifier {
public:
    Result<void, std::string> configure(SSL_CTX* context) const override;
    Result<void, IoError> expect_server(SSL* session, const ServerName& name) const override;
    std::string describe() const override { return "DangerousNoVerify"; }
};

class FullVerifier final : public ServerCertVerifier {
public:
    // An empty set makes every handshake fail, as no chain can lead to a
    // trusted root; the connector is built through build(), which refuses it.
    explicit FullVerifier(RootCertStore roots) : roots_(std::move(roots)) {}

    // The verifier of sslmode verify-full, and the one verify-ca wraps;
    // refuses an empty set with "no root trust anchors were provided".
    static Result<std::shared_ptr<const FullVerifier>, std::string> build(RootCertStore roots);

    Result<void, std::string> configure(SSL_CTX* context) const override;
    // DNS names are matched against the certificate's DNS names (no partial
    // wildcards such as "a*.example.com"), IP literals against its addresses.
    Result<void, IoError> expect_server(SSL* session, const ServerName& name) const override;
    std::string describe() const override;

    std::size_t root_count() const noexcept { return roots_.size(); }

private:
    RootCertStore roots_;
};

class CaOnlyVerifier final : public ServerCertVerifier {
public:
    explicit CaOnlyVerifier(std::shared_ptr<const FullVerifier> full) : full_(std::move(full)) {}

    // The full verifier's configuration, except that a rejection because the
    // certificate does not name the server is accepted. OpenSSL reports name
    // mismatches only once the chain has been built to a trusted root, and
    // still checks signatures and dates afterwards.
    Result<void, std::string> configure(SSL_CTX* context) const override;
    Result<void, IoError> expect_server(SSL* session, const ServerName& name) const override;
    std::string describe() const override;

private:
    std::shared_ptr<const FullVerifier> full_;
};

// The text for a full verifier that cannot be built, e.g.
// "failed to build server certificate verifier: no root trust anchors were provided".
std::string verifier_build_error(std::string_view builder_error);

}  // namespace zun::wire
