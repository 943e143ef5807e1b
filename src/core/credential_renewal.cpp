/*
 * Renews an expired credential once, synchronously, and turns both ways it can stay expired into a
 * ConnectionError text.
 */
#include "core/credential_renewal.hpp"

namespace zun::core {

Result<void, std::string> renew_expired_credential(CredentialState& state) {
    if (!state.credential_expired()) return {};
    Result<void, std::string> renewed = state.refresh_credential();
    if (!renewed) {
        return "django_zun: the database credential expired and could not be renewed: " + renewed.error();
    }
    // Checked again because a successful refresh can still leave an expired credential in place.
    if (state.credential_expired()) {
        return std::string(
            "django_zun: the database credential is past its stated expiry and the provider returned another "
            "expired one");
    }
    return {};
}

}  // namespace zun::core
