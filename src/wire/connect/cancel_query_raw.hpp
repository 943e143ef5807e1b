#pragma once
// The CancelRequest on a socket that is already connected: TLS negotiation
// as for a normal connection, then the 16-byte request, a flush and the
// shutdown of the sending direction. Nothing is read after the negotiation:
// the server answers a cancel request by closing the socket.

#include "wire/config/config.hpp"
#include "wire/connect/connect_socket.hpp"
#include "wire/connect/connect_tls.hpp"
#include "wire/errors/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace zun::wire {

// Kinds Tls and Io from the negotiation; kind Io when the write, the flush
// or the shutdown fails.
boost::asio::awaitable<WireResult<void>> cancel_query_raw(ConnectedSocket socket, SslMode ssl_mode,
                                                          SslNegotiation ssl_negotiation, TlsTarget target,
                                                          bool has_hostname, std::int32_t process_id,
                                                          std::int32_t secret_key);

}  // namespace zun::wire
