#pragma once
// A credential past its stated expiry, renewed at the call that needs it.

#include "common/result.hpp"
#include "core/credentials/credential_state.hpp"
#include "core/runtime/cancel_cell.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace zun::core {

// Nothing to do while the credential has not expired. Once the driver is
// closed, the closed pool's text, whatever the credential's age. Otherwise
// one refresh on this thread (blocking: it may call the provider, or wait
// for the refresh in flight); the failure's text is that of the
// ConnectionError to raise when the credential stays expired: the refresh
// failed, or nothing was due yet and the last provider call failed (both
// "could not be renewed" with the failure's text), or the provider answered
// with a credential already expired, or nothing was due yet since a good
// answer that has expired meanwhile (with when the provider will next be
// asked). An escape of this thread's own
// provider call is returned as it is. A wait for another caller's refresh
// ends at `interrupt`'s word with BlockInterrupted, and at close_sync with
// the closed pool's text.
RefreshResult renew_expired_credential(CredentialState& state, BlockInterrupt* interrupt = nullptr);

// The same for an operation task, which must not block its thread (a
// runtime worker, or a thread that serves an event loop): the task waits for
// the refresh in flight, or for the one it starts on the blocking pool,
// without holding a thread. Nothing when `cell` was cancelled meanwhile. The
// fast path costs the same one clock comparison.
boost::asio::awaitable<std::optional<RefreshResult>> renew_expired_credential_async(
    std::shared_ptr<CredentialState> state, std::shared_ptr<CancelCell> cell);

}  // namespace zun::core
