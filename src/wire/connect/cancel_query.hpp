#pragma once
// Cancelling a running statement out of band: PostgreSQL accepts a
// CancelRequest on a new connection to the same server, naming the backend
// by the process id and secret key it sent at start-up.

#include "wire/connect/cancel_token.hpp"
#include "wire/errors/error.hpp"
#include "wire/connect/tls_connector.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace zun::wire {

// How long a cancel request may take when its connection has no
// connect_timeout: a server that accepts the connection and never answers
// (the request for TLS, the handshake) or never closes it after the request
// must not hold it for ever.
inline constexpr std::chrono::seconds kCancelRequestLimit{5};

// The request for `token` on a new connection: the recorded address, port,
// limits and keepalive settings, the token's TLS mode with `tls`. The
// connection's connect_timeout, or kCancelRequestLimit without one, bounds
// the whole request, up to the other side's close of the connection (kind
// Connect, "cancel request timed out", past it), and its socket is closed
// then.
boost::asio::awaitable<WireResult<void>> cancel_query(CancelToken token, TlsConnector tls);

// The body of the detached task a cancelled operation spawns: the request's
// outcome, success or failure, changes nothing for anyone, so it is dropped.
//
// With `statement` (the number of the statement's request on the cancelled
// connection, see DirectWrite::written), the request waits until that
// request's bytes have all been written to the socket, or the connection is
// over, for at most the request's own limit: a backend still waiting for
// the statement's bytes drops a CancelRequest, and the statement then runs
// on. The backend may still read those bytes after the CancelRequest lands
// (a backend not yet scheduled, a proxy in between); that race is left.
boost::asio::awaitable<void> cancel_request_task(CancelToken token, TlsConnector tls, std::uint64_t statement = 0);

}  // namespace zun::wire
