#include "wire/connect/cancel_query_raw.hpp"

#include "common/bytes.hpp"
#include "wire/connect/connect_raw.hpp"
#include "wire/protocol/frontend_message.hpp"

#include <boost/asio/buffer.hpp>

#include <array>
#include <cerrno>

namespace zun::wire {

namespace {

// Reads until the peer ends the stream. A TLS peer that drops the socket
// without close_notify has ended it as well, as has one that resets it: the
// request was delivered either way.
boost::asio::awaitable<WireResult<void>> read_until_end(PgStream& stream) {
    std::array<std::byte, 64> discarded{};
    for (;;) {
        auto got = co_await stream.read_some(boost::asio::buffer(discarded));
        if (!got) {
            const IoError& error = got.error();
            if (error.category() == IoErrorCategory::UnexpectedEof || error.os_error() == ECONNRESET)
                co_return WireResult<void>{};
            co_return Error::io(std::move(got).error());
        }
        if (*got == 0) co_return WireResult<void>{};
    }
}

}  // namespace

boost::asio::awaitable<WireResult<void>> cancel_query_raw(ConnectedSocket socket, SslMode ssl_mode,
                                                          SslNegotiation ssl_negotiation, TlsTarget target,
                                                          bool has_hostname, std::int32_t process_id,
                                                          std::int32_t secret_key) {
    auto stream = co_await negotiate_tls(std::move(socket), ssl_mode, ssl_negotiation, std::move(target),
                                         has_hostname);
    if (!stream) co_return std::move(stream).error();

    BytesMut request(16);
    frontend::cancel_request(process_id, secret_key, request);
    if (auto written = co_await stream->write_all(boost::asio::buffer(request.data(), request.size())); !written) {
        co_return Error::io(std::move(written).error());
    }
    if (auto flushed = co_await stream->flush(); !flushed) co_return Error::io(std::move(flushed).error());
    // The connection stays whole until the other side closes it: a pooler
    // that forwards the request to the server may still be working on it,
    // and one that sees the client go first can fail (PgBouncer 1.18 exits).
    co_return co_await read_until_end(*stream);
}

}  // namespace zun::wire
