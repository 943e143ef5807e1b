#pragma once
// Opens the socket of one connection attempt: TCP to an IP address and port,
// or the Unix-domain socket in a server's socket directory, under the
// configured connect time limit, with the TCP options the configuration
// asks for. Used by every connect attempt and by the cancel request.

#include "wire/config/config.hpp"
#include "wire/errors/error.hpp"
#include "wire/connect/pg_stream.hpp"
#include "wire/config/socket_settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zun::wire {

// A connected, non-blocking, close-on-exec stream socket of either kind.
using ConnectedSocket = std::variant<PgStream::TcpSocket, PgStream::UnixSocket>;

// The path of the server's socket in `directory`: ".s.PGSQL.<port>",
// joined with a '/' unless the directory already ends with one.
std::string unix_socket_path(std::string_view directory, std::uint16_t port);

// Connects on the calling coroutine's executor. Every failure is kind
// Connect: the operating-system error, "connection timed out" when the limit
// expired, or the reason a Unix socket path cannot be used. No option is set
// on a Unix-domain socket.
boost::asio::awaitable<WireResult<ConnectedSocket>> connect_socket(
    const ServerAddr& addr, std::uint16_t port, std::optional<std::chrono::nanoseconds> connect_timeout,
    std::optional<std::chrono::nanoseconds> tcp_user_timeout, std::optional<KeepaliveSettings> keepalive);

// The socket option values, whole units with the kernel's limits applied:
// TCP_USER_TIMEOUT in milliseconds (saturating at 2^32-1), the keepalive
// times in seconds (saturating at 2^31-1). Negative durations count as 0.
std::uint32_t tcp_user_timeout_millis(std::chrono::nanoseconds timeout) noexcept;
int keepalive_seconds(std::chrono::nanoseconds time) noexcept;

}  // namespace zun::wire
