#pragma once
// A point on the connection after every answer asked for so far: a lone
// Sync, whose ReadyForQuery can only come after theirs. A caller that gave
// up on an answer at its error (the rest of it, its ReadyForQuery included,
// is then discarded by the connection task) uses it to know that the
// connection's recorded transaction status is the one after that answer.

#include "wire/channel/client.hpp"
#include "wire/errors/error.hpp"

#include <boost/asio/awaitable.hpp>

namespace zun::wire {

// Completes once the Sync's ReadyForQuery has arrived; kind Closed when the
// connection is gone.
boost::asio::awaitable<WireResult<void>> await_ready(const Client& client);

}  // namespace zun::wire
