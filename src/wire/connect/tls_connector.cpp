/*
 * Turns the TLS options into one shared OpenSSL client context. build_tls_connector loads the
 * client certificate, the key and the trusted roots, and picks a verifier for the level.
 * TlsConnector::build then makes the SSL_CTX, limits it to TLS 1.2 and 1.3, lets the verifier
 * configure it and installs the client identity. new_session makes one SSL per handshake from that
 * context. The context and the verifier live in Inner, which every copy of the connector shares.
 */
#include "wire/connect/tls_connector.hpp"

#include "wire/errors/openssl_error.hpp"

#include <openssl/err.h>

#include <climits>

namespace zun::wire {

namespace {

Result<X509Ptr, std::string> parse_certificate(const std::vector<std::uint8_t>& der) {
    // d2i_X509 takes the length as a long, so a size above LONG_MAX is refused before the cast
    // could wrap.
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
        return std::string("certificate too large");
    }
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate) {
        return take_openssl_error("invalid certificate");
    }
    return certificate;
}

Result<EvpPkeyPtr, std::string> parse_private_key(const PrivateKeyDer& key) {
    const auto& der = key.der();
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
        return std::string("private key too large");
    }
    const unsigned char* cursor = der.data();
    const long length = static_cast<long>(der.size());
    EVP_PKEY* parsed = nullptr;
    // The form decides which DER structure is expected: PKCS#1 is read as an RSA key, SEC1 as an
    // EC key, and PKCS#8 first as its wrapper, which is freed once the key has been taken out.
    switch (key.form()) {
        case PrivateKeyDer::Form::Pkcs1:
            parsed = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, length);
            break;
        case PrivateKeyDer::Form::Sec1:
            parsed = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, length);
            break;
        case PrivateKeyDer::Form::Pkcs8: {
            PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length);
            if (info != nullptr) {
                parsed = EVP_PKCS82PKEY(info);
                PKCS8_PRIV_KEY_INFO_free(info);
            }
            break;
        }
    }
    // A parse that fails in any form, including an unreadable PKCS#8 wrapper, ends here with the
    // library's text.
    if (parsed == nullptr) {
        return take_openssl_error("invalid private key");
    }
    return EvpPkeyPtr(parsed);
}

Result<void, std::string> use_client_identity(SSL_CTX* context, const ClientIdentity& identity) {
    if (identity.chain.empty()) {
        return std::string("no client certificate");
    }
    // The first certificate is the leaf; the rest, if any, are added as intermediates.
    auto leaf = parse_certificate(identity.chain.front());
    if (!leaf) {
        return std::move(leaf).error();
    }
    if (SSL_CTX_use_certificate(context, leaf->get()) != 1) {
        return take_openssl_error();
    }
    for (std::size_t i = 1; i < identity.chain.size(); ++i) {
        auto intermediate = parse_certificate(identity.chain[i]);
        if (!intermediate) {
            return std::move(intermediate).error();
        }
        // add1 takes its own reference.
        if (SSL_CTX_add1_chain_cert(context, intermediate->get()) != 1) {
            return take_openssl_error();
        }
    }
    auto key = parse_private_key(identity.key);
    if (!key) {
        return std::move(key).error();
    }
    // The first call refuses a key of the certificate's type that does not
    // match it; a key of another type lands in another slot, which the
    // second call catches.
    if (SSL_CTX_use_PrivateKey(context, key->get()) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        return take_openssl_error();
    }
    return {};
}

}  // namespace

std::string client_auth_error(std::string_view tls_error) {
    std::string text = "client auth: ";
    text.append(tls_error);
    return text;
}

Result<TlsConnector, std::string> TlsConnector::build(
    std::shared_ptr<const ServerCertVerifier> verifier, const ClientIdentity* identity) {
    // Cleared so the error texts taken below belong to the calls made here.
    ERR_clear_error();
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        return take_openssl_error();
    }
    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1) {
        return take_openssl_error();
    }
    // The verifier's failure text is returned unchanged, while identity failures get the "client
    // auth: " prefix.
    if (auto configured = verifier->configure(context.get()); !configured) {
        return std::move(configured).error();
    }
    if (identity != nullptr) {
        if (auto used = use_client_identity(context.get(), *identity); !used) {
            return client_auth_error(used.error());
        }
    }
    auto inner = std::make_shared<Inner>();
    inner->context = std::move(context);
    inner->verifier = std::move(verifier);
    return TlsConnector(std::move(inner));
}

Result<SslPtr, IoError> TlsConnector::new_session(const ServerName& name) const {
    ERR_clear_error();
    SslPtr session(SSL_new(inner_->context.get()));
    if (!session) {
        return IoError(IoErrorCategory::Other, take_openssl_error());
    }
    // IP literals get no SNI; only DNS names are sent as the host name.
    if (name.kind == ServerName::Kind::Dns &&
        SSL_set_tlsext_host_name(session.get(), name.text.c_str()) != 1) {
        return IoError::invalid_input(take_openssl_error("invalid dns name"));
    }
    // The verifier sets its name on this session's own parameters, so the shared context is left
    // unchanged.
    if (auto expected = inner_->verifier->expect_server(session.get(), name); !expected) {
        return std::move(expected).error();
    }
    return session;
}

Result<TlsConnector, std::string> build_tls_connector(const TlsConnectorOptions& options) {
    // A single path, such as sslcert without sslkey, is refused before any file is read.
    if (options.client_cert_path.has_value() != options.client_key_path.has_value()) {
        return std::string("sslcert and sslkey must both be set or both unset");
    }
    std::optional<ClientIdentity> identity;
    if (options.client_cert_path) {
        auto chain = load_client_cert_chain(*options.client_cert_path);
        if (!chain) {
            return std::move(chain).error();
        }
        auto key = load_client_key(*options.client_key_path);
        if (!key) {
            return std::move(key).error();
        }
        identity.emplace(ClientIdentity{std::move(*chain), std::move(*key)});
    }

    std::shared_ptr<const ServerCertVerifier> verifier;
    if (options.verify == TlsVerify::None) {
        verifier = std::make_shared<DangerousNoVerify>();
    } else {
        auto roots = load_root_store(options.ca_cert_path);
        if (!roots) {
            return std::move(roots).error();
        }
        // A CA file that holds no certificate is refused here at every level
        // that checks the chain: accepted, it would only make every handshake
        // fail later with a text that points at the server's certificate.
        auto full = FullVerifier::build(std::move(*roots));
        if (!full) {
            return verifier_build_error(full.error());
        }
        // CaOnly wraps the same FullVerifier, so both levels check the chain against the same
        // roots; Full uses it directly.
        if (options.verify == TlsVerify::CaOnly) {
            verifier = std::make_shared<CaOnlyVerifier>(std::move(*full));
        } else {
            verifier = std::move(*full);
        }
    }
    // The identity is passed as a pointer, null when no client certificate was configured; build
    // reads it only during the call.
    return TlsConnector::build(std::move(verifier), identity ? &*identity : nullptr);
}

}  // namespace zun::wire
