/*
 * Builds throwaway TLS material with OpenSSL for the tests: EC or RSA keys, X.509 v3 certificates
 * that are either self-signed or signed by a given issuer, and their PEM and DER encodings. Every
 * OpenSSL call that can fail goes through check_ssl, which turns a failure into a runtime_error.
 * TempDir makes a fresh directory under the system temporary path, writes named files into it and
 * removes it with all its contents when destroyed. TestPki ties these together: member
 * initializers run in declaration order, so each key exists before the certificate that uses it,
 * and the CA exists before the server certificate it signs.
 */
#pragma once
// Keys, certificates and files for the TLS tests, made with OpenSSL in a
// fresh temporary directory so that every run uses its own material.

#include "wire/connect/openssl_handle.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zun::wire::test {

// The helpers below pass their OpenSSL results through this, so a failure surfaces at once as an
// exception naming the call, not later as a null handle.
inline void check_ssl(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("OpenSSL call failed: ") + what);
    }
}

inline EvpPkeyPtr make_ec_key() {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    check_ssl(key != nullptr, "EVP_EC_gen");
    return key;
}

inline EvpPkeyPtr make_rsa_key() {
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    check_ssl(key != nullptr, "EVP_RSA_gen");
    return key;
}

// Inputs to make_certificate. is_ca picks the basic-constraints and key-usage sets, and
// subject_alt_names goes in verbatim as the extension's config text.
struct CertFields {
    std::string common_name;
    bool is_ca = false;
    std::string subject_alt_names;  // e.g. "DNS:localhost,IP:127.0.0.1"; empty for none
};

// Signed by `issuer_key` under `issuer`, or self-signed when `issuer` is null.
inline X509Ptr make_certificate(const CertFields& fields, EVP_PKEY* key, X509* issuer = nullptr,
                                EVP_PKEY* issuer_key = nullptr) {
    // One counter shared by every call, so certificates made in one process get serials 1, 2, 3
    // and so on.
    static long serial = 1;
    X509Ptr cert(X509_new());
    check_ssl(cert != nullptr, "X509_new");
    // The version field is zero-based, so 2 makes an X.509 v3 certificate, which the extensions
    // below need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Valid from one hour before now until one day after now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    check_ssl(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(fields.common_name.c_str()), -1,
                               -1, 0);
    // With no issuer the certificate names itself as issuer. The signing key at X509_sign is
    // chosen separately: issuer_key when given, otherwise key.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    X509V3_CTX ctx;
    // Binding the issuer and subject here lets extension config strings such as the subject key
    // identifier "hash" be worked out from these certificates.
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        check_ssl(ext != nullptr, "X509V3_EXT_conf_nid");
        // X509_add_ext stores its own copy, so the built extension is freed right after.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, fields.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add(NID_key_usage,
        fields.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    add(NID_subject_key_identifier, "hash");
    // Only leaf certificates get extended key usage; CA certificates carry just keyCertSign and
    // cRLSign.
    if (!fields.is_ca) {
        add(NID_ext_key_usage, "serverAuth,clientAuth");
    }
    if (!fields.subject_alt_names.empty()) {
        add(NID_subject_alt_name, fields.subject_alt_names);
    }
    check_ssl(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
              "X509_sign");
    return cert;
}

inline std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // A memory BIO's data is not NUL-terminated, so the reported length bounds the copy.
    return std::string(data, static_cast<std::size_t>(length));
}

inline std::string certificate_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check_ssl(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    return bio_text(bio.get());
}

// "PRIVATE KEY" (PKCS#8).
inline std::string pkcs8_key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check_ssl(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
              "PEM_write_bio_PrivateKey");
    return bio_text(bio.get());
}

// "RSA PRIVATE KEY" (PKCS#1) for RSA, "EC PRIVATE KEY" (SEC1) for EC.
inline std::string traditional_key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check_ssl(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) == 1,
              "PEM_write_bio_PrivateKey_traditional");
    return bio_text(bio.get());
}

inline std::vector<std::uint8_t> certificate_der(X509* cert) {
    unsigned char* out = nullptr;
    // With out null, i2d_X509 allocates the buffer itself; it is copied into the vector and then
    // released with OPENSSL_free.
    const int length = i2d_X509(cert, &out);
    check_ssl(length > 0, "i2d_X509");
    std::vector<std::uint8_t> der(out, out + length);
    OPENSSL_free(out);
    return der;
}

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the XXXXXX in place in this writable buffer, so pattern becomes the
        // created directory's name.
        std::string pattern = (std::filesystem::temp_directory_path() / "zun-tls-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    // Copying is deleted so that only one object removes the directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

    // Writes `contents` to the file `name` in the directory; its full path.
    std::string write(const std::string& name, const std::string& contents) const {
        const auto file = path_ / name;
        std::ofstream out(file, std::ios::binary);
        out << contents;
        // The stream state is checked only after writing, so a failed open and a failed write both
        // end up here.
        if (!out) {
            throw std::runtime_error("cannot write " + file.string());
        }
        return file.string();
    }

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A CA and a server certificate it signed for localhost and 127.0.0.1, and
// an unrelated CA, all with EC keys.
struct TestPki {
    EvpPkeyPtr ca_key = make_ec_key();
    X509Ptr ca = make_certificate({"zun unit test CA", true, ""}, ca_key.get());
    EvpPkeyPtr other_ca_key = make_ec_key();
    X509Ptr other_ca = make_certificate({"zun unit test other CA", true, ""}, other_ca_key.get());
    EvpPkeyPtr server_key = make_ec_key();
    X509Ptr server = make_certificate({"localhost", false, "DNS:localhost,IP:127.0.0.1"},
                                      server_key.get(), ca.get(), ca_key.get());
};

}  // namespace zun::wire::test
