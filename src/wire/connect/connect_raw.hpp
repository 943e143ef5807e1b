#pragma once
// Turns one freshly connected socket into a ready server connection: TLS
// negotiation, the StartupMessage, authentication, then the cancel key and
// server parameters up to the first ReadyForQuery. The result is a Client
// and a Connection sharing a new ReadyStatusCell holding 'I'; the Connection
// is not running yet, its caller spawns it. Nothing here has a time limit of
// its own and nothing is retried; dropping the operation closes the socket.

#include "wire/channel/client.hpp"
#include "wire/config/config.hpp"
#include "wire/connect/connect_socket.hpp"
#include "wire/connect/connect_tls.hpp"
#include "wire/channel/connection.hpp"
#include "wire/errors/error.hpp"
#include "wire/connect/startup_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>

namespace zun::wire {

struct NewConnection {
    Client client;
    Connection connection;
};

// A connection whose start-up is complete, before its Client and Connection
// exist: the point where connect_once may still ask the server something over
// the bare stream.
struct StartedSession {
    StartupStream stream;
    std::int32_t process_id = 0;
    std::int32_t secret_key = 0;
    ServerParameters parameters;
    std::deque<BackendMessage> held_back;
};

// connect_tls for a socket of either kind; the cancel request negotiates
// exactly as the connection it cancels did.
boost::asio::awaitable<WireResult<PgStream>> negotiate_tls(ConnectedSocket socket, SslMode ssl_mode,
                                                           SslNegotiation ssl_negotiation, TlsTarget target,
                                                           bool has_hostname);

// TLS negotiation, start-up and authentication. The start-up user is the
// configuration's user when set (even empty), else the process's effective
// user. `target.host_name` is empty and `has_hostname` false when the
// connection has no TLS host name.
boost::asio::awaitable<WireResult<StartedSession>> start_session(ConnectedSocket socket, TlsTarget target,
                                                                 bool has_hostname, const Config& config);

// Builds the Client (its socket settings still unset) and the Connection
// over the session's stream.
NewConnection finish_session(StartedSession session, const Config& config);

// start_session, then finish_session.
boost::asio::awaitable<WireResult<NewConnection>> connect_raw(ConnectedSocket socket, TlsTarget target,
                                                              bool has_hostname, const Config& config);

}  // namespace zun::wire
