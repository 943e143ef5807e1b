#pragma once
// Cached statements the server no longer accepts.
//
// A statement prepared before a schema change that alters its result columns
// is refused by the server at every later execution ("cached plan must not
// change result type"), and one removed by DEALLOCATE or DISCARD on the
// connection no longer exists. A change made on the connection itself
// empties its cache before the next use (see PooledClient::stmt_cache); one
// made by another session shows only as the refusal. Kept in the
// connection's cache, such a statement would fail every use of its text on
// that connection until the connection left the pool, so the cache is
// emptied at the refusal and the next use prepares afresh (the change that
// made one statement stale may have made others stale too). Outside a
// transaction block a cached statement whose Bind the server itself refused
// as stale is run again at once (see the prepared operations); inside one,
// or when the error came from anything else (the statement's own execution,
// a function planned at its Bind), the failing call reports the error.
//
// The server's refusals are told apart by the routine that raised them (the
// error's 'R' field, which, unlike the message, is never translated): its
// revalidation of a cached plan, or its lookup of a prepared statement by
// name.

#include "core/outcomes/query_outcome.hpp"
#include "core/pool/pooled_client.hpp"

#include "wire/errors/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace zun::core {

// Whether `outcome` is the server's refusal of a prepared statement that is
// stale or gone, by its code and the routine that raised it. Enough to empty
// a cache (which costs only fresh prepares); whether the refused statement
// may run again is refused_as_stale's to say.
bool refuses_stale_statement(const QueryOutcome& outcome) noexcept;

// Whether `error` is the server's refusal, at its Bind, of the prepared
// statement named `statement_name` as stale or gone: nothing of the
// statement ran. A statement named in a 26000 must be this one (a function
// planned at the Bind may look up a statement of its own).
bool refused_as_stale(const wire::Error& error, std::string_view statement_name) noexcept;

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
