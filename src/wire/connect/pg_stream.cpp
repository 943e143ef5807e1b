#include "wire/connect/pg_stream.hpp"

#include "wire/errors/asio_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

namespace zun::wire {

namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void set_close_on_exec(int fd) {
    if (fd < 0) {
        return;
    }
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

template <class Stream>
asio::awaitable<Result<std::size_t, IoError>> read_some_on(Stream& stream, asio::mutable_buffer buffer) {
    auto [error, n] = co_await stream.async_read_some(buffer, kTuple);
    if (error) {
        // A clean end: FIN on a plain socket, close_notify over TLS.
        if (error == asio::error::eof && n == 0) {
            co_return std::size_t{0};
        }
        if (n == 0) {
            co_return io_error_from_asio(error);
        }
    }
    co_return n;
}

template <class Stream>
asio::awaitable<Result<std::size_t, IoError>> write_some_on(Stream& stream, asio::const_buffer buffer) {
    auto [error, n] = co_await stream.async_write_some(buffer, kTuple);
    if (error && n == 0) {
        co_return io_error_from_asio(error);
    }
    co_return n;
}

template <class Socket>
Result<void, IoError> shutdown_send(Socket& socket) {
    boost::system::error_code error;
    socket.shutdown(asio::socket_base::shutdown_send, error);
    // A peer that has already closed the connection, and reset it when our
    // last bytes reached its closed socket, leaves nothing to shut down: the
    // sending direction ended with the connection.
    if (error && error != asio::error::not_connected) {
        return io_error_from_asio(error);
    }
    return {};
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
PgStream::PgStream(PgStream&&) noexcept = default;
#pragma GCC diagnostic pop

PgStream::PgStream(TcpSocket socket) : stream_(std::move(socket)) {
    set_close_on_exec(std::get<TcpSocket>(stream_).native_handle());
}

PgStream::PgStream(UnixSocket socket) : stream_(std::move(socket)) {
    set_close_on_exec(std::get<UnixSocket>(stream_).native_handle());
}

PgStream::PgStream(TlsStream stream, std::optional<std::vector<std::uint8_t>> channel_binding)
    : stream_(std::move(stream)), channel_binding_(std::move(channel_binding)) {
    set_close_on_exec(std::get<TlsStream>(stream_).lowest_layer().native_handle());
}

asio::any_io_executor PgStream::get_executor() {
    return std::visit([](auto& stream) -> asio::any_io_executor { return stream.get_executor(); },
                      stream_);
}

int PgStream::plain_socket() noexcept {
    if (auto* tcp = std::get_if<TcpSocket>(&stream_)) return tcp->native_handle();
    if (auto* unix_socket = std::get_if<UnixSocket>(&stream_)) return unix_socket->native_handle();
    return -1;
}

bool PgStream::has_arrived_bytes() noexcept {
    boost::system::error_code ignored;
    if (auto* tcp = std::get_if<TcpSocket>(&stream_)) return tcp->available(ignored) > 0;
    if (auto* unix_socket = std::get_if<UnixSocket>(&stream_)) return unix_socket->available(ignored) > 0;
    auto& tls = std::get<TlsStream>(stream_);
    return SSL_pending(tls.native_handle()) > 0 || tls.next_layer().available(ignored) > 0;
}

// read_some and write_some hand out the awaitable of the stream kind's own
// step: every read and write of a connection passes here, and a frame of
// their own would only forward the result.
asio::awaitable<Result<std::size_t, IoError>> PgStream::read_some(asio::mutable_buffer buffer) {
    if (auto* tcp = std::get_if<TcpSocket>(&stream_)) return read_some_on(*tcp, buffer);
    if (auto* unix_socket = std::get_if<UnixSocket>(&stream_)) return read_some_on(*unix_socket, buffer);
    return read_some_on(std::get<TlsStream>(stream_), buffer);
}

asio::awaitable<Result<std::size_t, IoError>> PgStream::write_some(asio::const_buffer buffer) {
    if (auto* tcp = std::get_if<TcpSocket>(&stream_)) return write_some_on(*tcp, buffer);
    if (auto* unix_socket = std::get_if<UnixSocket>(&stream_)) return write_some_on(*unix_socket, buffer);
    return write_some_on(std::get<TlsStream>(stream_), buffer);
}

asio::awaitable<Result<void, IoError>> PgStream::write_all(asio::const_buffer buffer) {
    while (buffer.size() > 0) {
        auto written = co_await write_some(buffer);
        if (!written) {
            co_return std::move(written).error();
        }
        if (*written == 0) {
            co_return IoError::write_zero("failed to write whole buffer");
        }
        buffer += *written;
    }
    co_return Result<void, IoError>{};
}

asio::awaitable<Result<void, IoError>> PgStream::flush() { co_return Result<void, IoError>{}; }

asio::awaitable<Result<void, IoError>> PgStream::shutdown() {
    if (auto* tcp = std::get_if<TcpSocket>(&stream_)) {
        co_return shutdown_send(*tcp);
    }
    if (auto* unix_socket = std::get_if<UnixSocket>(&stream_)) {
        co_return shutdown_send(*unix_socket);
    }
    auto& tls = std::get<TlsStream>(stream_);
    // Asio's TLS shutdown sends close_notify and then waits for the peer's,
    // which a server need not send before it sees our FIN. Recording the
    // peer's as already received makes OpenSSL send ours and finish.
    SSL* session = tls.native_handle();
    SSL_set_shutdown(session, SSL_get_shutdown(session) | SSL_RECEIVED_SHUTDOWN);
    auto [error] = co_await tls.async_shutdown(kTuple);
    if (error) {
        co_return io_error_from_asio(error);
    }
    co_return shutdown_send(tls.lowest_layer());
}

}  // namespace zun::wire
