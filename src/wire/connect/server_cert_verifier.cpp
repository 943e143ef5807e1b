/*
 * Implements the three certificate policies as two steps each: configure runs once on the driver's
 * SSL_CTX and sets the verify mode, callback and trusted roots, while expect_server runs on each
 * SSL session made from that context and sets the name the certificate must carry. FullVerifier
 * owns the roots. CaOnlyVerifier shares one FullVerifier and reuses both of its steps, swapping in
 * only a callback that forgives name mismatches. DangerousNoVerify turns peer verification off and
 * sets no name.
 */
#include "wire/connect/server_cert_verifier.hpp"

#include "wire/errors/openssl_error.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace zun::wire {

namespace {

// Keeps the handshake going past a name mismatch and nothing else.
int accept_name_mismatch(int preverify_ok, X509_STORE_CTX* store) {
    // A check OpenSSL already passed is kept as it is.
    if (preverify_ok == 1) {
        return 1;
    }
    const int error = X509_STORE_CTX_get_error(store);
    if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        // Clearing the error means the mismatch is not left as the result of this check once the
        // callback accepts it.
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    return 0;
}

}  // namespace

Result<void, std::string> DangerousNoVerify::configure(SSL_CTX* context) const {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return {};
}

Result<void, IoError> DangerousNoVerify::expect_server(SSL*, const ServerName&) const {
    return {};
}

Result<std::shared_ptr<const FullVerifier>, std::string> FullVerifier::build(RootCertStore roots) {
    if (roots.empty()) {
        return std::string("no root trust anchors were provided");
    }
    return std::shared_ptr<const FullVerifier>(std::make_shared<FullVerifier>(std::move(roots)));
}

Result<void, std::string> FullVerifier::configure(SSL_CTX* context) const {
    // The roots go into the context's own store, so every session made from this context trusts
    // them.
    if (auto installed = roots_.install(SSL_CTX_get_cert_store(context)); !installed) {
        return installed;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return {};
}

Result<void, IoError> FullVerifier::expect_server(SSL* session, const ServerName& name) const {
    // Clearing the queue first means take_openssl_error reports this call's failure and not an
    // older one.
    ERR_clear_error();
    X509_VERIFY_PARAM* param = SSL_get0_param(session);
    int ok;
    if (name.kind == ServerName::Kind::Ip) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.text.c_str());
    } else {
        // Set only for DNS names; it forbids partial wildcards in the certificate's names.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = X509_VERIFY_PARAM_set1_host(param, name.text.data(), name.text.size());
    }
    if (ok != 1) {
        return IoError::invalid_input(take_openssl_error("invalid dns name"));
    }
    return {};
}

std::string FullVerifier::describe() const {
    return "FullVerifier { roots: " + std::to_string(roots_.size()) + " }";
}

Result<void, std::string> CaOnlyVerifier::configure(SSL_CTX* context) const {
    // The full verifier's roots and mode are installed first; the SSL_CTX_set_verify call below
    // then replaces its mode with one that carries the callback.
    if (auto configured = full_->configure(context); !configured) {
        return configured;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &accept_name_mismatch);
    return {};
}

Result<void, IoError> CaOnlyVerifier::expect_server(SSL* session, const ServerName& name) const {
    // The name is still set, so OpenSSL checks it; the callback then forgives a mismatch.
    return full_->expect_server(session, name);
}

std::string CaOnlyVerifier::describe() const { return "CaOnlyVerifier(" + full_->describe() + ")"; }

std::string verifier_build_error(std::string_view builder_error) {
    std::string text = "failed to build server certificate verifier: ";
    text.append(builder_error);
    return text;
}

}  // namespace zun::wire
