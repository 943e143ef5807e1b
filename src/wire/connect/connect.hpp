#pragma once
// Opens one ready server connection from a Config: checks the host lists,
// walks the hosts in order (or in a random order), resolves host names on
// the caller's blocking executor, tries each address in turn, checks the
// server's read-only state when the Config asks for a kind of server, and
// records in the new Client how its server was reached so that a cancel
// request can reach the same server later. Attempts are strictly
// sequential; only the last failure is returned.

#include "wire/config/config.hpp"
#include "wire/connect/connect_raw.hpp"
#include "wire/errors/error.hpp"
#include "wire/config/socket_settings.hpp"
#include "wire/connect/tls_connector.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zun::wire {

// Must run on the runtime (sockets and timers use the coroutine's
// executor). `blocking` runs name resolution, which blocks its thread; a
// literal IP address never reaches it. The Connection is returned not
// running: the caller must spawn it at once, every request waits on it.
boost::asio::awaitable<WireResult<NewConnection>> connect(Config config, TlsConnector tls,
                                                          boost::asio::any_io_executor blocking);

// Every attempt for one connect target (a host name, an IP address text or
// a Unix-socket directory).
boost::asio::awaitable<WireResult<NewConnection>> connect_host(Host target, std::optional<std::string> hostname,
                                                               std::uint16_t port, TlsConnector tls,
                                                               const Config& config,
                                                               boost::asio::any_io_executor blocking);

// One attempt at one address: the socket, TLS, start-up and the session
// check, all within `config.connect_timeout` when one is set.
boost::asio::awaitable<WireResult<NewConnection>> connect_once(ServerAddr addr, std::optional<std::string> hostname,
                                                               std::uint16_t port, TlsConnector tls,
                                                               const Config& config);

// The read-only check of target_session_attrs ReadWrite and ReadOnly:
// "SHOW transaction_read_only" over the session's stream, read to its end so
// that the connection task starts on a clean stream. Kind Connect with
// "database does not allow writes" or "database is not read only" when the
// server is of the wrong kind.
boost::asio::awaitable<WireResult<void>> check_target_session_attrs(StartedSession& session, const Config& config);

}  // namespace zun::wire
