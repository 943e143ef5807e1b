#pragma once
// tls-server-end-point channel-binding data (RFC 5929): the hash of the
// certificate the server presented, which SCRAM-SHA-256-PLUS mixes into the
// client proof so that a relay holding another certificate cannot pass it on.

#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zun::wire {

// The hash of the DER encoding of `certificate` with the digest of its
// signature algorithm, SHA-256 standing in for MD5 and SHA-1. Only SHA-256,
// SHA-384 and SHA-512 can result; nullopt when the certificate is null, its
// signature algorithm names no digest or another one (Ed25519, SHA-224, ...).
std::optional<std::vector<std::uint8_t>> tls_server_end_point_hash(X509* certificate);

// The same for a DER-encoded certificate; nullopt when it cannot be parsed.
std::optional<std::vector<std::uint8_t>> tls_server_end_point_hash(
    std::span<const std::uint8_t> der);

}  // namespace zun::wire
