#pragma once
// The CancelRequest on a socket that is already connected: TLS negotiation
// as for a normal connection, then the 16-byte request and a flush; then the
// socket is read until the other side closes it, which is how the server (or
// a pooler in between) says it has dealt with the request. The client never
// ends the connection first: PgBouncer 1.18 exits on a cancel connection the
// client closed while the request was still on its way to the server.

#include "wire/config/config.hpp"
#include "wire/connect/connect_socket.hpp"
#include "wire/connect/connect_tls.hpp"
#include "wire/errors/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace zun::wire {

// Kinds Tls and Io from the negotiation; kind Io when the write, the flush
// or the read fails (bytes the peer sends are dropped; a reset or a TLS
// peer that closes without close_notify counts as its end). Unbounded here:
// cancel_query bounds the whole request.
boost::asio::awaitable<WireResult<void>> cancel_query_raw(ConnectedSocket socket, SslMode ssl_mode,
                                                          SslNegotiation ssl_negotiation, TlsTarget target,
                                                          bool has_hostname, std::int32_t process_id,
                                                          std::int32_t secret_key);

}  // namespace zun::wire
