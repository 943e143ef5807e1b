#pragma once
// The credential half of the guard every pool-using PgDriver method runs
// before it converts its parameters, and the credential_error property.

#include "core/credentials/credential_state.hpp"
#include "python/capi/py_ref.hpp"

namespace zun::py {

// True when the driver may go on: no credential state, or a credential that
// has not passed its stated expiry, or one renewed here (on this thread, with
// the interpreter lock released). False with ConnectionError set when it
// could not be renewed or the driver is closed, with RuntimeError set when
// called from inside this driver's own credential provider, with the
// provider's own exception set when an interrupt or an exit request ended
// the provider call this thread made, and with a signal handler's exception
// set when Ctrl-C ended the renewal's wait for another caller's provider
// call. Requires the interpreter lock.
bool renew_expired_credential(core::CredentialState* state);

// Only the refusal of a call from inside the driver's own provider (false
// with RuntimeError set); for callers that leave the renewal to their task.
bool refuse_provider_reentry(const core::CredentialState* state);

// The text of the last failed refresh as a str, or None. Requires the lock.
PyRef credential_error_of(const core::CredentialState* state);

}  // namespace zun::py
