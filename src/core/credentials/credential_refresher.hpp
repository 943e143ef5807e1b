#pragma once
// Where a task's credential refreshes run: the provider call always on the
// runtime's blocking pool, since a provider may block for as long as it
// likes and the workers drive every connection. The background refresher
// itself sleeps on a worker's timer and only hands each refresh over.

#include "core/credentials/credential_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace zun::core {

// CredentialState::refresh_credential for a task, which must not block its
// thread: joins the refresh in flight, or leads one whose provider call runs
// on the blocking pool of the runtime this runs on (else the process
// runtime), and waits for its end without holding a thread. The blocking
// job owns its own handle on the state and records its outcome there, so a
// waiter that is abandoned loses nothing. Nothing when `cell` (if given) was
// cancelled, which ends the wait at once; an asio cancellation of the task
// throws system_error(operation_aborted). Throws what spawning a blocking
// job throws (no thread could be had). A call it leads runs for `owner`.
boost::asio::awaitable<std::optional<RefreshResult>> refresh_credential_async(
    std::shared_ptr<CredentialState> state, std::shared_ptr<CancelCell> cell = nullptr,
    EscapeOwner owner = EscapeOwner::caller);

// Fetches a credential whenever one is due, waking at least every 60 s and
// at most every second; ends at the first wake-up after every strong holder
// of the state is gone, or at once when the state's refresher is stopped.
// Its provider calls run for nobody.
boost::asio::awaitable<void> credential_refresher(std::weak_ptr<CredentialState> state);

// Starts credential_refresher on the process runtime, once per state.
void spawn_credential_refresher(const std::shared_ptr<CredentialState>& state);

}  // namespace zun::core
