#include "wire/auth/sasl_mechanism.hpp"

namespace zun::wire {

void SaslOffer::add(std::string_view name) noexcept {
    if (name == kScramSha256) {
        scram_sha_256 = true;
    } else if (name == kScramSha256Plus) {
        scram_sha_256_plus = true;
    }
}

WireResult<SaslChoice> choose_sasl_mechanism(
    const SaslOffer& offer, std::optional<std::vector<std::uint8_t>> binding_data) {
    if (offer.scram_sha_256_plus) {
        if (binding_data) {
            return SaslChoice{kScramSha256Plus,
                              ScramBinding::tls_server_end_point(std::move(*binding_data)), false};
        }
        // A server offering -PLUS also accepts the plain mechanism; without
        // binding data the client can only say it does not bind.
        return SaslChoice{kScramSha256, ScramBinding::unsupported(), true};
    }
    if (offer.scram_sha_256) {
        // "y" tells the server we could have bound, so that a relay that
        // stripped -PLUS from the list is caught by the server.
        return SaslChoice{kScramSha256,
                          binding_data ? ScramBinding::unrequested() : ScramBinding::unsupported(),
                          true};
    }
    return Error::authentication(make_message_error("unsupported SASL mechanism"));
}

}  // namespace zun::wire
