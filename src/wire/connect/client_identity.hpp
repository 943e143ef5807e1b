#pragma once
// The certificate chain and private key a client presents when the server
// asks for client-certificate authentication (sslcert / sslkey).

#include "common/result.hpp"
#include "wire/errors/io_error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zun::wire {

// The DER body of one private key as its PEM section carried it. Wiped when
// dropped.
class PrivateKeyDer {
public:
    enum class Form { Pkcs1, Pkcs8, Sec1 };  // RSA PRIVATE KEY, PRIVATE KEY, EC PRIVATE KEY

    PrivateKeyDer(Form form, std::vector<std::uint8_t> der) : form_(form), der_(std::move(der)) {}
    PrivateKeyDer(PrivateKeyDer&&) noexcept = default;
    PrivateKeyDer& operator=(PrivateKeyDer&&) noexcept = default;
    ~PrivateKeyDer();

    Form form() const noexcept { return form_; }
    const std::vector<std::uint8_t>& der() const noexcept { return der_; }

private:
    Form form_;
    std::vector<std::uint8_t> der_;
};

struct ClientIdentity {
    // End-entity certificate first, then any intermediates, as in the file.
    std::vector<std::vector<std::uint8_t>> chain;
    PrivateKeyDer key;
};

// Every CERTIFICATE section of the file, in order. Failures:
// "Failed to open client cert {path}: {error}", "Failed to parse client
// cert: {error}" (read or PEM syntax), "No certificates found in client cert
// file {path}".
Result<std::vector<std::vector<std::uint8_t>>, std::string> load_client_cert_chain(
    const std::string& path);

// The first private key of the file in PKCS#1 RSA, PKCS#8 or SEC1 EC form;
// other sections before it are skipped and nothing after it is read.
// Failures: "Failed to open client key {path}: {error}",
// client_key_parse_error (read or PEM syntax), "No private key found in {path}",
// and "Encrypted private key in {path}: encrypted keys are not supported;
// give the key without a passphrase" in its place when the file held an
// encrypted key (PKCS#8 "ENCRYPTED PRIVATE KEY", or a traditional form with
// a passphrase), which is skipped like the other sections.
Result<PrivateKeyDer, std::string> load_client_key(const std::string& path);

// "Failed to parse client key: {error}".
std::string client_key_parse_error(const IoError& error);

}  // namespace zun::wire
