#pragma once
// A credential past its stated expiry, renewed at the call that needs it.

#include "common/result.hpp"
#include "core/credential_state.hpp"

#include <string>

namespace zun::core {

// Nothing to do while the credential has not expired. Otherwise one refresh
// on this thread (blocking: it may call the provider); the error is the
// text of the ConnectionError to raise when the credential stays expired,
// either because the refresh failed or because nothing was due yet or the
// provider answered with another expired credential.
Result<void, std::string> renew_expired_credential(CredentialState& state);

}  // namespace zun::core
