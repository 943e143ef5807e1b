#pragma once
// Where credential refreshes run: always on the runtime's blocking pool,
// since a provider may block for as long as it likes and the workers drive
// every connection. The background refresher itself sleeps on a worker's
// timer and only hands each refresh to the blocking pool.

#include "common/result.hpp"
#include "core/credentials/credential_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace zun::core {

// Runs state->refresh_credential() on the blocking pool of the runtime this
// runs on (else the process runtime) and waits for it. The blocking job owns
// its own handle on the state and records its outcome there, so a waiter
// that is abandoned (a creation limit ran out) loses nothing. An unexpected
// failure of the job reads "the credential refresh ended without a result".
boost::asio::awaitable<Result<void, std::string>> spawn_refresh_blocking(std::shared_ptr<CredentialState> state);

// The same for any step on the state that may call the provider: runs
// `step(*state)` on the blocking pool and waits for its result, with the same
// ownership and the same text for a job that ended without one.
boost::asio::awaitable<Result<void, std::string>> run_on_blocking_pool(
    std::shared_ptr<CredentialState> state, Result<void, std::string> (*step)(CredentialState&));

// Fetches a credential whenever one is due, waking at least every 60 s and
// at most every second; ends at the first wake-up after every strong holder
// of the state is gone, or at once when the state's refresher is stopped.
boost::asio::awaitable<void> credential_refresher(std::weak_ptr<CredentialState> state);

// Starts credential_refresher on the process runtime, once per state.
void spawn_credential_refresher(const std::shared_ptr<CredentialState>& state);

}  // namespace zun::core
