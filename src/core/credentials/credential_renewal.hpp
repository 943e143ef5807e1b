#pragma once
// A credential past its stated expiry, renewed at the call that needs it.

#include "common/result.hpp"
#include "core/credentials/credential_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace zun::core {

// Nothing to do while the credential has not expired. Otherwise one refresh
// on this thread (blocking: it may call the provider); the error is the
// text of the ConnectionError to raise when the credential stays expired,
// either because the refresh failed or because nothing was due yet or the
// provider answered with another expired credential. A wait behind another
// thread's provider call ends at `interrupt`'s word with BlockInterrupted
// (CredentialState::refresh_credential).
Result<void, std::string> renew_expired_credential(CredentialState& state, BlockInterrupt* interrupt = nullptr);

// The same for an operation task, which must not block its thread (a
// runtime worker, or a thread that serves an event loop): the renewal, when
// one is needed, runs on the blocking pool and the task waits for it there.
// The fast path costs the same one clock comparison.
boost::asio::awaitable<Result<void, std::string>> renew_expired_credential_async(
    std::shared_ptr<CredentialState> state);

}  // namespace zun::core
