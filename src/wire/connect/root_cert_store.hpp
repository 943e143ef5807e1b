#pragma once
// The certificates a connection trusts as roots when it checks the server's
// chain (sslmode verify-ca and verify-full): those of the CA file the user
// names, or the system's trusted roots.

#include "common/result.hpp"
#include "wire/connect/openssl_handle.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zun::wire {

class RootCertStore {
public:
    RootCertStore() = default;
    RootCertStore(RootCertStore&&) noexcept = default;
    RootCertStore& operator=(RootCertStore&&) noexcept = default;

    // Parses one DER certificate and adds it; the TLS library's text when
    // it cannot be parsed.
    Result<void, std::string> add_der(std::span<const std::uint8_t> der);

    std::size_t size() const noexcept { return roots_.size(); }
    bool empty() const noexcept { return roots_.empty(); }

    // Makes every root a trust anchor of `store`; the TLS library's text
    // when the store refuses one.
    Result<void, std::string> install(X509_STORE* store) const;

private:
    std::vector<X509Ptr> roots_;
};

// With a path: every CERTIFICATE section of that PEM file, other sections
// skipped; a file without certificates gives an empty set. Failures:
// "Failed to open CA cert {path}: {error}", "Failed to parse cert: {error}"
// (read or PEM syntax), "Failed to add cert: {error}".
// Without a path: the system's trusted roots (see load_system_roots).
Result<RootCertStore, std::string> load_root_store(const std::optional<std::string>& ca_cert_path);

// Whether nothing is found at `path` (it, or a directory on the way to it,
// does not exist). Any other failure to look counts as present, so that
// reading the file reports it.
bool ca_file_absent(const std::string& path);

// The system's trusted roots: when SSL_CERT_FILE or SSL_CERT_DIR is set, the
// bundle file it names and the hashed certificate directories (c_rehash
// layout, colon-separated) it names, and nothing else; otherwise OpenSSL's
// default bundle file and directory. Unreadable certificates are skipped;
// the problems met are reported only when no certificate was found at all:
// "No system certificates found: [\"{context}: {error}\", ...]".
Result<RootCertStore, std::string> load_system_roots();

}  // namespace zun::wire
