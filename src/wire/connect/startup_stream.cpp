/*
 * Pulls backend messages during start-up. The current batch is drained first, then the read buffer
 * is decoded, and the stream is read only when no whole message is buffered. Asynchronous messages
 * are returned at once without replacing the batch.
 */
#include "wire/connect/startup_stream.hpp"

#include "wire/protocol/message_codec.hpp"

#include <boost/asio/buffer.hpp>

namespace zun::wire {

namespace {

constexpr std::size_t kBufferCapacity = 8192;

}  // namespace

StartupStream::StartupStream(PgStream stream) : stream_(std::move(stream)), read_buffer_(kBufferCapacity) {}

boost::asio::awaitable<Result<std::optional<backend::Message>, IoError>> StartupStream::next() {
    using Out = Result<std::optional<backend::Message>, IoError>;
    for (;;) {
        auto message = batch_.next();
        if (!message) co_return std::move(message).error();
        if (*message) co_return Out(std::move(*message));

        auto decoded = MessageCodec::decode(read_buffer_);
        if (!decoded) co_return std::move(decoded).error();
        if (auto& item = *decoded) {
            if (auto* async = item->as_async()) co_return Out(std::move(async->message));
            batch_ = std::move(item->as_normal()->messages);
            continue;
        }

        // Guarantees at least one spare byte, so read_some never gets an empty buffer and a count
        // of zero means the end of the stream.
        read_buffer_.reserve(1);
        auto read = co_await stream_.read_some(
            boost::asio::buffer(read_buffer_.spare_data(), read_buffer_.spare_capacity()));
        if (!read) co_return std::move(read).error();
        // Zero bytes while data is still buffered means the stream ended inside a message.
        if (*read == 0) {
            if (read_buffer_.empty()) co_return Out(std::nullopt);
            co_return IoError(IoErrorCategory::Other, "bytes remaining on stream");
        }
        read_buffer_.commit(*read);
    }
}

boost::asio::awaitable<Result<void, IoError>> StartupStream::send(std::string_view message) {
    co_return co_await stream_.write_all(boost::asio::buffer(message.data(), message.size()));
}

}  // namespace zun::wire
