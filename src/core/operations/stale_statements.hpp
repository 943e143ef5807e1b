#pragma once
// Cached statements the server no longer accepts.
//
// A statement prepared before a schema change that alters its result columns
// is refused by the server at every later execution ("cached plan must not
// change result type"), and one removed by DEALLOCATE or DISCARD on the
// connection no longer exists. Kept in the connection's cache, either would
// fail every use of its text on that connection until the connection left
// the pool. The failing call still reports the error; the cache is emptied so
// that the next use prepares afresh (the change that made one statement stale
// may have made others stale too).

#include "core/outcomes/query_outcome.hpp"
#include "core/pool/pooled_client.hpp"

namespace zun::core {

// Whether `outcome` is the server's refusal of a prepared statement that is
// stale or gone.
bool refuses_stale_statement(const QueryOutcome& outcome) noexcept;

// Empties the statement cache of `checkout`'s connection when `outcome` says
// that a statement in it is stale or gone. Returns the outcome unchanged.
QueryOutcome&& forget_stale_statements(const PooledClient& checkout, QueryOutcome&& outcome) noexcept;

}  // namespace zun::core
