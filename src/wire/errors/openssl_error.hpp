#pragma once
// Failures reported by OpenSSL sit in its per-thread error queue; this turns
// them into the texts our own errors carry.

#include <string>
#include <string_view>

namespace zun::wire {

// Empties the calling thread's OpenSSL error queue and returns its entries'
// reasons, the outermost first and the root cause last, joined by ": ", each
// followed by its detail text in parentheses when it has one, e.g.
// "nested asn1 error (Type=X509): bad object header: too long". `fallback`
// when the queue was empty.
std::string take_openssl_error(std::string_view fallback = "unknown TLS library error");

// The reason text of one packed OpenSSL error code, without the library name.
std::string openssl_reason_text(unsigned long code);

}  // namespace zun::wire
