#pragma once
// Which SASL mechanism answers an AuthenticationSASL request, and with which
// channel-binding flag, given what the server offers and whether the TLS
// connection yielded tls-server-end-point data.

#include "wire/errors/error.hpp"
#include "wire/auth/scram_client.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zun::wire {

inline constexpr std::string_view kScramSha256 = "SCRAM-SHA-256";
inline constexpr std::string_view kScramSha256Plus = "SCRAM-SHA-256-PLUS";

// The mechanisms of the server's list that this client can use.
struct SaslOffer {
    bool scram_sha_256 = false;
    bool scram_sha_256_plus = false;

    // Notes one name of the list; names are compared exactly, unknown ones ignored.
    void add(std::string_view name) noexcept;
};

struct SaslChoice {
    std::string_view mechanism;
    ScramBinding binding;
    // True when the exchange runs without channel binding, so that a policy
    // requiring it must refuse (check_channel_binding_skip).
    bool binding_skipped;
};

// `binding_data` is the tls-server-end-point hash when the connection is TLS,
// yielded one and the configuration does not disable binding; else nullopt.
// Fails with kind Authentication, "unsupported SASL mechanism", when the
// server offers neither SCRAM mechanism usable here.
WireResult<SaslChoice> choose_sasl_mechanism(const SaslOffer& offer,
                                             std::optional<std::vector<std::uint8_t>> binding_data);

}  // namespace zun::wire
