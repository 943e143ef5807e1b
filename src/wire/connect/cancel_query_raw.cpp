#include "wire/connect/cancel_query_raw.hpp"

#include "common/bytes.hpp"
#include "wire/connect/connect_raw.hpp"
#include "wire/protocol/frontend_message.hpp"

#include <boost/asio/buffer.hpp>

namespace zun::wire {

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
    if (auto shut = co_await stream->shutdown(); !shut) co_return Error::io(std::move(shut).error());
    co_return WireResult<void>{};
}

}  // namespace zun::wire
