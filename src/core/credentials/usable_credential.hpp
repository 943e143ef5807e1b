#pragma once
// An operation task's first step on a driver with a credential provider: a
// credential past its stated expiry is renewed before the operation runs.
// The provider call runs on the blocking pool, so that it never holds up an
// event loop's thread or a runtime worker, and the task waits for it, or for
// the renewal already in flight, without holding any thread.

#include "common/oneshot.hpp"
#include "core/credentials/credential_state.hpp"
#include "core/outcomes/query_outcome.hpp"
#include "core/runtime/cancel_cell.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zun::core {

// `operation`, once the credential (if any) is usable; a renewal that fails
// is the outcome instead, a Connection error whose text says why (an
// escape of the task's own provider call is carried in it as it is). A
// cancel of `cell` (when given) ends the wait for the renewal at once.
boost::asio::awaitable<QueryOutcome> with_usable_credential(std::shared_ptr<CredentialState> credential,
                                                           std::shared_ptr<CancelCell> cell,
                                                           boost::asio::awaitable<QueryOutcome> operation);

// The same for a task whose outcome goes through a one-shot channel (a
// receiver-mode awaitable, which has no cancel cell): the outcome, or the
// renewal's failure, is sent to `sender`. The wait for the renewal ends at
// once, sending nothing, when the receiving end is dropped (its awaitable
// cancelled or gone). `credential` must not be null.
boost::asio::awaitable<void> deliver_with_usable_credential(std::shared_ptr<CredentialState> credential,
                                                           boost::asio::awaitable<QueryOutcome> operation,
                                                           OneshotSender<QueryOutcome> sender);

}  // namespace zun::core
