#pragma once
// A point on the connection after every answer asked for so far. A caller
// that gave up on an answer at its error (the rest of it, its ReadyForQuery
// included, is then discarded by the connection task) uses it to know that
// the connection's recorded transaction status is the one after that
// answer; one that hands the connection on, that nothing the next holder
// sends can arrive before the last answer's ReadyForQuery (a
// transaction-mode pooler hands the server session on at that
// ReadyForQuery and would lose the next answer).
//
// The connection task says how far the answers are read, so the wait sends
// nothing. Without the requests numbered (a connection made without a
// DirectWrite) it sends a lone Sync, whose ReadyForQuery can only come after
// theirs.

#include "wire/channel/client.hpp"
#include "wire/errors/error.hpp"

#include <boost/asio/awaitable.hpp>

namespace zun::wire {

// Completes once every answer asked for so far has been read; kind Closed
// when the connection is gone.
boost::asio::awaitable<WireResult<void>> await_ready(const Client& client);

}  // namespace zun::wire
