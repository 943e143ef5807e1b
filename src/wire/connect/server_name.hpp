#pragma once
// The name a TLS handshake is made for: a DNS name (sent as SNI and matched
// against the certificate's DNS names) or an IP-address literal (never sent
// as SNI, matched against the certificate's IP addresses).

#include <optional>
#include <string>
#include <string_view>

namespace zun::wire {

struct ServerName {
    enum class Kind { Dns, Ip };

    Kind kind;
    std::string text;

    // A valid DNS name: at most 253 bytes, labels of 1 to 63 ASCII letters,
    // digits, '-' or '_' that neither start nor end with '-', an optional
    // trailing dot, and a last label that is not all digits. Otherwise an
    // IPv4 dotted quad or an IPv6 literal (no brackets, no zone). nullopt for
    // anything else.
    static std::optional<ServerName> parse(std::string_view text);
};

}  // namespace zun::wire
