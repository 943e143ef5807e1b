#pragma once
// Prepared statements the server no longer accepts.
//
// A statement prepared before a schema change that alters its result columns
// is refused by the server at every later execution ("cached plan must not
// change result type"), and one removed by DEALLOCATE or DISCARD on the
// connection no longer exists (see wire/errors/statement_refusal.hpp). A
// change made on the connection itself empties its cache before the next use
// (see PooledClient::stmt_cache); one made by another session shows only as
// the refusal. Kept in the connection's cache, such a statement would fail
// every use of its text on that connection until the connection left the
// pool, so the cache is emptied at the refusal and the next use prepares
// afresh (the change that made one statement stale may have made others
// stale too). Outside a transaction block a statement whose Bind the server
// itself refused as stale, taken from the cache or prepared in the call, is
// run again at once (see the prepared operations); inside one, or when the
// error came from anything else (the statement's own execution, a function
// planned at its Bind), the failing call reports the error.

#include "core/outcomes/query_outcome.hpp"
#include "core/pool/pooled_client.hpp"

#include <boost/asio/awaitable.hpp>

namespace zun::core {

// Whether `outcome` is the server's refusal of a prepared statement that is
// stale or gone, by its code and the routine that raised it. Enough to empty
// a cache (which costs only fresh prepares); whether the refused statement
// may run again is wire::refused_at_bind's to say.
bool refuses_stale_statement(const QueryOutcome& outcome) noexcept;

// Empties the statement cache of `checkout`'s connection when `outcome` says
// that a statement in it is stale or gone. Returns the outcome unchanged.
QueryOutcome&& forget_stale_statements(const PooledClient& checkout, QueryOutcome&& outcome) noexcept;

// After a refusal of a stale statement on `checkout`'s connection: empties
// its statement cache, then waits until the connection's status after the
// refusal is recorded (the caller gave up on the answer at the error, so its
// ReadyForQuery may still be on its way). True when the connection is
// outside a transaction block: the refused statement's implicit transaction
// is over, so a statement refused at its Bind, of which nothing ran, may run
// again. Costs a round trip, on this rare path only.
boost::asio::awaitable<bool> forget_stale_outside_block(const PooledClient& checkout);

}  // namespace zun::core
