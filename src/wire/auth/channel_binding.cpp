#include "wire/auth/channel_binding.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include <memory>

namespace zun::wire {

namespace {

struct X509Free {
    void operator()(X509* cert) const noexcept { X509_free(cert); }
};

const EVP_MD* binding_digest(int digest_nid) {
    switch (digest_nid) {
        case NID_md5:
        case NID_sha1:
        case NID_sha256: return EVP_sha256();
        case NID_sha384: return EVP_sha384();
        case NID_sha512: return EVP_sha512();
        default: return nullptr;
    }
}

// The digest the binding data is made with, or nullptr when there is none.
const EVP_MD* digest_for(X509* certificate) {
    // The signature info knows the digest inside RSA-PSS parameters too,
    // which the bare signature NID does not.
    int digest_nid = NID_undef;
    if (X509_get_signature_info(certificate, &digest_nid, nullptr, nullptr, nullptr) != 1) {
        return nullptr;
    }
    return binding_digest(digest_nid);
}

std::optional<std::vector<std::uint8_t>> hash_der(const EVP_MD* digest, const unsigned char* der,
                                                  std::size_t size) {
    std::vector<std::uint8_t> hash(static_cast<std::size_t>(EVP_MD_get_size(digest)));
    unsigned int hash_size = 0;
    if (EVP_Digest(der, size, hash.data(), &hash_size, digest, nullptr) != 1 ||
        hash_size != hash.size()) {
        return std::nullopt;
    }
    return hash;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> tls_server_end_point_hash(X509* certificate) {
    if (certificate == nullptr) return std::nullopt;
    const EVP_MD* digest = digest_for(certificate);
    if (digest == nullptr) return std::nullopt;
    unsigned char* der = nullptr;
    const int der_size = i2d_X509(certificate, &der);
    if (der_size <= 0) return std::nullopt;
    auto hash = hash_der(digest, der, static_cast<std::size_t>(der_size));
    OPENSSL_free(der);
    return hash;
}

std::optional<std::vector<std::uint8_t>> tls_server_end_point_hash(
    std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    const std::unique_ptr<X509, X509Free> certificate(
        d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // Bytes after the certificate mean these are not the bytes of one certificate.
    if (!certificate || cursor != der.data() + der.size()) return std::nullopt;
    const EVP_MD* digest = digest_for(certificate.get());
    if (digest == nullptr) return std::nullopt;
    return hash_der(digest, der.data(), der.size());
}

}  // namespace zun::wire
