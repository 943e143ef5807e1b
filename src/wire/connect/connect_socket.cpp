/*
 * Opens the client socket for one server address. connect_socket builds either a Unix-socket path
 * from a directory and port or a TCP endpoint. open_and_connect creates the socket through
 * open_socket and connects it, under connect_timeout when one is set. For TCP only,
 * apply_tcp_options then sets TCP_NODELAY, the user timeout and the keepalive options.
 * tcp_user_timeout_millis and keepalive_seconds clamp durations into the integer ranges those
 * options take.
 */
#include "wire/connect/connect_socket.hpp"

#include "wire/errors/asio_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace zun::wire {

namespace asio = boost::asio;

namespace {

using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;

Error connect_error_from_errno(int error_number) { return Error::connect(IoError::from_errno(error_number)); }

WireResult<void> set_int_option(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return connect_error_from_errno(errno);
    return {};
}

// The order is fixed so that a refused value is reported for the first
// option the system turns down, whatever else was asked.
WireResult<void> apply_tcp_options(int fd, std::optional<std::chrono::nanoseconds> tcp_user_timeout,
                                   const std::optional<KeepaliveSettings>& keepalive) {
    // TCP_NODELAY is always set, so small protocol messages are sent without Nagle's delay.
    if (auto r = set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1); !r) return r;
    if (tcp_user_timeout) {
        // The duration is clamped to 0..UINT32_MAX milliseconds, the unsigned range this option
        // takes.
        const unsigned int millis = tcp_user_timeout_millis(*tcp_user_timeout);
        if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &millis, sizeof millis) != 0) {
            return connect_error_from_errno(errno);
        }
    }
    if (!keepalive) return {};
    if (auto r = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
    // The idle time is always set when keepalives are on. The interval and count are set only when
    // configured; otherwise the system defaults stay.
    if (auto r = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepalive_seconds(keepalive->idle)); !r) return r;
    if (keepalive->interval) {
        if (auto r = set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepalive_seconds(*keepalive->interval)); !r) {
            return r;
        }
    }
    if (keepalive->retries) {
        const int retries =
            static_cast<int>(std::min<std::uint32_t>(*keepalive->retries, std::numeric_limits<int>::max()));
        if (auto r = set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, retries); !r) return r;
    }
    return {};
}

// A non-blocking, close-on-exec socket: asio's own socket creation does not
// set close-on-exec, and a connection socket must not leak into a program
// the application execs.
template <class Protocol>
WireResult<typename Protocol::socket> open_socket(const asio::any_io_executor& executor, const Protocol& protocol) {
    // SOCK_NONBLOCK is set because asio drives the socket asynchronously; both flags are set
    // atomically at creation.
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
    if (fd < 0) return connect_error_from_errno(errno);
    typename Protocol::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    // A failed assign leaves the descriptor unowned, so it is closed by hand; after a successful
    // assign the asio socket owns and closes it.
    if (ec) {
        ::close(fd);
        return Error::connect(io_error_from_asio(ec));
    }
    return socket;
}

// Socket creation and the connect handshake, under the limit when one is
// given. The socket is closed on failure.
template <class Protocol>
asio::awaitable<WireResult<typename Protocol::socket>> open_and_connect(
    const typename Protocol::endpoint& endpoint, std::optional<std::chrono::nanoseconds> limit) {
    using namespace asio::experimental::awaitable_operators;
    // as_tuple delivers error codes as values instead of throwing them, so each failure becomes a
    // WireResult.
    constexpr auto token = asio::as_tuple(asio::use_awaitable);

    auto socket = open_socket(co_await asio::this_coro::executor, endpoint.protocol());
    if (!socket) co_return socket;
    boost::system::error_code ec;
    if (limit) {
        asio::steady_timer timer(socket->get_executor(), *limit);
        // If the timer wins, the connect is cancelled and the socket is closed as it goes out of
        // scope.
        auto first = co_await (socket->async_connect(endpoint, token) || timer.async_wait(token));
        if (first.index() == 1) co_return Error::connect(IoError::timed_out("connection timed out"));
        // Index 0 holds the connect's tuple, whose only element is the error code.
        ec = std::get<0>(std::get<0>(first));
    } else {
        std::tie(ec) = co_await socket->async_connect(endpoint, token);
    }
    if (ec) co_return Error::connect(io_error_from_asio(ec));
    co_return socket;
}

}  // namespace

std::string unix_socket_path(std::string_view directory, std::uint16_t port) {
    std::string path(directory);
    // Example: directory "/tmp" or "/tmp/" with port 5432 gives "/tmp/.s.PGSQL.5432"; an empty
    // directory gives "/.s.PGSQL.5432".
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += ".s.PGSQL.";
    path += std::to_string(port);
    return path;
}

std::uint32_t tcp_user_timeout_millis(std::chrono::nanoseconds timeout) noexcept {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    // The value truncates toward zero. Example: 1.5 s gives 1500, 999 µs gives 0, and a negative
    // duration gives 0.
    if (millis <= 0) return 0;
    if (static_cast<std::uint64_t>(millis) > std::numeric_limits<std::uint32_t>::max()) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(millis);
}

int keepalive_seconds(std::chrono::nanoseconds time) noexcept {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time).count();
    // The value truncates toward zero. Example: 1500 ms gives 1 second, and anything under a
    // second gives 0.
    if (seconds <= 0) return 0;
    if (seconds > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(seconds);
}

asio::awaitable<WireResult<ConnectedSocket>> connect_socket(const ServerAddr& addr, std::uint16_t port,
                                                            std::optional<std::chrono::nanoseconds> connect_timeout,
                                                            std::optional<std::chrono::nanoseconds> tcp_user_timeout,
                                                            std::optional<KeepaliveSettings> keepalive) {
    if (addr.is_unix()) {
        const std::string path = unix_socket_path(addr.directory(), port);
        // sockaddr_un holds a C string, so a NUL would silently cut the path short.
        if (path.find('\0') != std::string::npos) {
            co_return Error::connect(IoError::invalid_input("paths must not contain interior null bytes"));
        }
        // The path plus its terminating NUL must fit in sun_path. Example: on Linux, sun_path is
        // 108 bytes, so the path can have at most 107 characters.
        if (path.size() >= sizeof(sockaddr_un::sun_path)) {
            co_return Error::connect(IoError::invalid_input("path must be shorter than SUN_LEN"));
        }
        auto socket = co_await open_and_connect<Local>(Local::endpoint(path), connect_timeout);
        if (!socket) co_return std::move(socket).error();
        co_return ConnectedSocket(std::move(socket).value());
    }

    // TCP options are applied only once connect has succeeded, so the handshake itself runs
    // without them; Unix sockets get none.
    auto socket = co_await open_and_connect<Tcp>(Tcp::endpoint(addr.address(), port), connect_timeout);
    if (!socket) co_return std::move(socket).error();
    if (auto applied = apply_tcp_options(socket->native_handle(), tcp_user_timeout, keepalive); !applied) {
        co_return std::move(applied).error();
    }
    co_return ConnectedSocket(std::move(socket).value());
}

}  // namespace zun::wire
