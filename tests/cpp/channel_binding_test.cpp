// tls-server-end-point data for certificates signed with each kind of
// digest, built here with OpenSSL and checked against X509_digest.

#include "wire/auth/channel_binding.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace zun::wire {
namespace {

// Deleters that let unique_ptr release the OpenSSL objects with their own free functions, so every
// Pkey and Cert is freed even when an ASSERT leaves a test early.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Builds a self-issued version 3 certificate for the given public key, valid from now for 3600
// seconds, with serial 1 and a single CN entry. It is left unsigned, so each caller can pick the
// signature scheme and digest.
Cert unsigned_certificate(EVP_PKEY* key) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // A length of -1 makes OpenSSL take the string up to its NUL; loc -1 appends the entry and set
    // 0 starts a new RDN.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("db.example"), -1, -1, 0);
    // Issuer and subject are the same name, so the certificate is self-issued.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

// X509_sign uses the key's default scheme: PKCS#1 v1.5 padding for RSA. Ed25519 is passed a null
// digest because it hashes internally. EXPECT_GT is used because ASSERT macros can only be used in
// functions that return void.
Cert signed_certificate(EVP_PKEY* key, const EVP_MD* digest) {
    Cert cert = unsigned_certificate(key);
    EXPECT_GT(X509_sign(cert.get(), key, digest), 0);
    return cert;
}

// Signs through a DigestSign context so the padding can be switched to PSS before signing. The
// certificate then names RSASSA-PSS as its algorithm, and the digest appears only in the PSS
// parameters. pctx belongs to ctx, so only ctx is freed.
Cert pss_certificate(EVP_PKEY* key, const EVP_MD* digest) {
    Cert cert = unsigned_certificate(key);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, digest, nullptr, key), 1);
    EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 0);
    EXPECT_GT(X509_sign_ctx(cert.get(), ctx), 0);
    EVP_MD_CTX_free(ctx);
    return cert;
}

// X509_digest hashes the DER encoding of the whole certificate, which gives the expected binding
// data. EVP_MAX_MD_SIZE fits any digest, and size returns the real length, for example 48 for
// SHA-384.
std::vector<std::uint8_t> digest_of(X509* cert, const EVP_MD* digest) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(X509_digest(cert, digest, out, &size), 1);
    return {out, out + size};
}

// With der pointing at null, i2d_X509 allocates the buffer itself. The bytes are copied out and
// the buffer is released with OPENSSL_free.
std::vector<std::uint8_t> der_of(X509* cert) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    std::vector<std::uint8_t> out(der, der + size);
    OPENSSL_free(der);
    return out;
}

class ChannelBinding : public testing::Test {
protected:
    // The keys are made once for the whole suite because RSA-2048 generation is slow, and every
    // test shares them.
    static void SetUpTestSuite() {
        rsa_ = Pkey(EVP_RSA_gen(2048));
        ed25519_ = Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        ASSERT_NE(rsa_, nullptr);
        ASSERT_NE(ed25519_, nullptr);
    }
    // Frees the shared keys when the suite ends instead of leaving them to static destruction.
    static void TearDownTestSuite() {
        rsa_.reset();
        ed25519_.reset();
    }
    static inline Pkey rsa_;
    static inline Pkey ed25519_;
};

// MD5 and SHA-1 signatures are raised to SHA-256, SHA-224 yields no data, and SHA-256/384/512 are
// kept. PSS follows the same rule through its parameter digest. Ed25519 yields nothing because it
// has no separate signature digest.
TEST_F(ChannelBinding, HashFollowsSignatureDigest) {
    struct Case {
        const char* name;
        Cert cert;
        const EVP_MD* expected;  // nullptr: no binding data
    };
    // Each case gives the certificate and the digest the binding must equal, or null when no
    // binding data may be produced.
    Case cases[] = {
        {"md5WithRSA", signed_certificate(rsa_.get(), EVP_md5()), EVP_sha256()},
        {"sha1WithRSA", signed_certificate(rsa_.get(), EVP_sha1()), EVP_sha256()},
        {"sha224WithRSA", signed_certificate(rsa_.get(), EVP_sha224()), nullptr},
        {"sha256WithRSA", signed_certificate(rsa_.get(), EVP_sha256()), EVP_sha256()},
        {"sha384WithRSA", signed_certificate(rsa_.get(), EVP_sha384()), EVP_sha384()},
        {"sha512WithRSA", signed_certificate(rsa_.get(), EVP_sha512()), EVP_sha512()},
        {"RSA-PSS with SHA-384", pss_certificate(rsa_.get(), EVP_sha384()), EVP_sha384()},
        {"RSA-PSS with SHA-1", pss_certificate(rsa_.get(), EVP_sha1()), EVP_sha256()},
        {"Ed25519", signed_certificate(ed25519_.get(), nullptr), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.cert, nullptr);
        // Both overloads, one taking a parsed X509 and one taking its DER bytes, must agree in
        // every case.
        const auto from_cert = tls_server_end_point_hash(c.cert.get());
        const auto from_der = tls_server_end_point_hash(der_of(c.cert.get()));
        if (c.expected == nullptr) {
            EXPECT_FALSE(from_cert.has_value());
            EXPECT_FALSE(from_der.has_value());
            continue;
        }
        // The expected value is computed independently by OpenSSL, using the digest the rule
        // picks.
        const auto expected = digest_of(c.cert.get(), c.expected);
        ASSERT_TRUE(from_cert.has_value());
        ASSERT_TRUE(from_der.has_value());
        EXPECT_EQ(*from_cert, expected);
        EXPECT_EQ(*from_der, expected);
    }
}

// A null certificate, empty input, bytes that are not a certificate, and DER with one byte too
// many or too few must all give no data rather than a hash.
TEST_F(ChannelBinding, NoDataWithoutAParsableCertificate) {
    EXPECT_FALSE(tls_server_end_point_hash(static_cast<X509*>(nullptr)).has_value());
    EXPECT_FALSE(tls_server_end_point_hash(std::span<const std::uint8_t>{}).has_value());
    // Five bytes that do not parse as a certificate.
    const std::vector<std::uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_FALSE(tls_server_end_point_hash(garbage).has_value());

    const Cert cert = signed_certificate(rsa_.get(), EVP_sha256());
    std::vector<std::uint8_t> der = der_of(cert.get());
    // One extra byte after a valid certificate must be rejected, so the input has to be exactly
    // one certificate.
    der.push_back(0);
    EXPECT_FALSE(tls_server_end_point_hash(der).has_value());
    // Removes the pushed byte and one more, leaving the certificate one byte short.
    der.resize(der.size() - 2);
    EXPECT_FALSE(tls_server_end_point_hash(der).has_value());
}

}  // namespace
}  // namespace zun::wire
