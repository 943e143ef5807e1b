#pragma once
// What a pooled operation does before a checkout whose request failed goes
// back to the pool.
//
// A failed request gives up on its answer at the ErrorResponse, and the
// connection task discards the rest of that answer, its ReadyForQuery
// included, whenever it arrives. The server sends an error at once and the
// ReadyForQuery only once it has cleaned up, so without a wait the checkout
// can go back, and be handed out again, while the connection's recorded
// status is still the one from before the request. The pool judges a
// connection by that status at its next checkout: a batch that opened a
// block and failed inside it ('E') would pass for idle, and the next
// caller's statements would fail in the aborted block.
//
// settle_failed_checkout waits until the status after everything sent on
// the connection so far has been recorded (wire::await_ready: every answer
// asked for so far read, with nothing sent), so that the pool's check sees
// the server's state. Only failures wait. A connection on
// which the wait fails, or is cancelled, is discarded. A closed or broken
// connection, an empty checkout, and one released by a blocking call that
// was given up need no wait: the pool or the unwinding drops them anyway.

#include "core/pool/pooled_client.hpp"

#include <boost/asio/awaitable.hpp>

namespace zun::core {

boost::asio::awaitable<void> settle_failed_checkout(PooledClient& checkout);

}  // namespace zun::core
