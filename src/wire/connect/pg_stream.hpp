#pragma once
// The byte stream one server connection runs on once TLS negotiation is over:
// the plain TCP or Unix-domain socket, or TLS over the TCP socket.
//
// One read and one write may be in progress at the same time when both run
// on the stream's executor (or one strand of it): the connection's I/O task
// reads and writes as two coroutines. Asio's TLS stream supports exactly this
// full-duplex use; two reads or two writes at once are not allowed.

#include "common/result.hpp"
#include "wire/errors/io_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace zun::wire {

class PgStream {
public:
    using TcpSocket = boost::asio::ip::tcp::socket;
    using UnixSocket = boost::asio::local::stream_protocol::socket;
    using TlsStream = boost::asio::ssl::stream<TcpSocket>;

    // The socket itself. Marks it close-on-exec, in case its creator did not.
    explicit PgStream(TcpSocket socket);
    explicit PgStream(UnixSocket socket);
    // A TLS stream whose handshake is complete, with the channel-binding
    // data of the certificate the server presented (none when unusable).
    PgStream(TlsStream stream, std::optional<std::vector<std::uint8_t>> channel_binding);

    // Out of line: g++ 12 takes the variant's move of the inactive socket
    // kinds for a read of uninitialised memory wherever it inlines it.
    PgStream(PgStream&&) noexcept;
    PgStream& operator=(PgStream&&) noexcept = default;

    bool is_tls() const noexcept { return std::holds_alternative<TlsStream>(stream_); }
    bool is_unix() const noexcept { return std::holds_alternative<UnixSocket>(stream_); }
    boost::asio::any_io_executor get_executor();

    // The descriptor of a plain TCP or Unix socket, which another thread may
    // write to while this stream's own writing is idle; -1 over TLS, whose
    // session state allows one thread at a time.
    int plain_socket() noexcept;

    // Reads at least one byte into a non-empty `buffer`; 0 means the peer
    // ended the stream in good order (FIN, or TLS close_notify). A TLS peer
    // that drops the socket without close_notify is an UnexpectedEof error.
    boost::asio::awaitable<Result<std::size_t, IoError>> read_some(boost::asio::mutable_buffer buffer);

    // Whether bytes have arrived that a read would take without waiting for
    // the peer: a hint, which over TLS may miss bytes the TLS layer already
    // holds, and for which a partly arrived TLS record counts.
    bool has_arrived_bytes() noexcept;

    // Writes some of a non-empty `buffer` and returns how much. Over TLS the
    // records made from it are on the socket when the call completes.
    boost::asio::awaitable<Result<std::size_t, IoError>> write_some(boost::asio::const_buffer buffer);

    // Writes all of `buffer`; a write that takes nothing is a WriteZero error
    // "failed to write whole buffer".
    boost::asio::awaitable<Result<void, IoError>> write_all(boost::asio::const_buffer buffer);

    // Nothing is ever held back: write_some completes only when its TLS
    // records have reached the socket. Kept so callers need not know that.
    boost::asio::awaitable<Result<void, IoError>> flush();

    // Shuts down the sending direction of the socket; over TLS, after sending
    // close_notify. Does not wait for the peer's close_notify; over TLS a
    // read in progress or made later then ends as at the end of the stream.
    boost::asio::awaitable<Result<void, IoError>> shutdown();

    // tls-server-end-point data of the server's certificate; none for plain
    // sockets.
    const std::optional<std::vector<std::uint8_t>>& channel_binding() const noexcept {
        return channel_binding_;
    }

private:
    std::variant<TcpSocket, UnixSocket, TlsStream> stream_;
    std::optional<std::vector<std::uint8_t>> channel_binding_;
};

}  // namespace zun::wire
