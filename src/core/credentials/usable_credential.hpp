#pragma once
// An operation task's first step on a driver with a credential provider: a
// credential past its stated expiry is renewed before the operation runs,
// on the blocking pool, so that a provider call never holds up an event
// loop's thread or a runtime worker.

#include "core/credentials/credential_state.hpp"
#include "core/outcomes/query_outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zun::core {

// `operation`, once the credential (if any) is usable; a renewal that fails
// is the outcome instead, a Connection error whose text says why.
boost::asio::awaitable<QueryOutcome> with_usable_credential(std::shared_ptr<CredentialState> credential,
                                                           boost::asio::awaitable<QueryOutcome> operation);

}  // namespace zun::core
