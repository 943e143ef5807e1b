#pragma once
// A connection's stream during start-up: the PgStream after TLS negotiation
// with its read buffer and the batch being handed out. Once start-up is over
// the stream and whatever it read past the last message it used move into
// the connection task unchanged.

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "wire/protocol/backend_message.hpp"
#include "wire/errors/io_error.hpp"
#include "wire/connect/pg_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace zun::wire {

class StartupStream {
public:
    explicit StartupStream(PgStream stream);

    // The next backend message, nullopt at the end of the stream, or the
    // failure: the stream's, or a message that cannot be decoded. A stream
    // that ends inside a message fails with "bytes remaining on stream".
    boost::asio::awaitable<Result<std::optional<backend::Message>, IoError>> next();

    // Writes one encoded message completely.
    boost::asio::awaitable<Result<void, IoError>> send(std::string_view message);

    PgStream& stream() noexcept { return stream_; }

    // Hand-over to the connection task. Only a batch read to its end may be
    // left behind, so nothing already read is lost.
    PgStream take_stream() noexcept { return std::move(stream_); }
    BytesMut take_read_buffer() noexcept { return std::move(read_buffer_); }

private:
    PgStream stream_;
    BytesMut read_buffer_;
    BackendMessages batch_;
};

}  // namespace zun::wire
