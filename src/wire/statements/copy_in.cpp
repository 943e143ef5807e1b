#include "wire/statements/copy_in.hpp"

#include "wire/errors/io_error.hpp"
#include "wire/protocol/message_codec.hpp"
#include "wire/statements/copy_start.hpp"
#include "wire/channel/request_encoders.hpp"
#include "wire/channel/simple_query.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <variant>

namespace zun::wire {

namespace asio = boost::asio;

namespace {

Error length_overflow() { return Error::encode(IoError(IoErrorCategory::InvalidInput, "message length overflow")); }

}  // namespace

CopyInSink::CopyInSink(CopyInSender sender, Responses responses) noexcept
    : sender_(std::move(sender)), responses_(std::move(responses)) {}

asio::awaitable<WireResult<void>> CopyInSink::send_payload(Bytes first, Bytes second) {
    if (first.size() + second.size() > FrontendMessage::kMaxCopyDataPayload) co_return length_overflow();
    const bool sent = co_await sender_->send(
        CopyInMessage::message(FrontendMessage::copy_data(std::move(first), std::move(second))));
    if (!sent) co_return Error::closed();
    co_return WireResult<void>();
}

asio::awaitable<WireResult<void>> CopyInSink::send_chunk(Bytes chunk) {
    if (!sender_) co_return Error::closed();
    if (!co_await sender_->wait_ready()) co_return Error::closed();
    if (chunk.size() > kCopyCoalesceBytes) {
        // Sent as it is, behind the gathered bytes, in one message.
        Bytes gathered = buffer_.empty() ? Bytes() : buffer_.split();
        if (gathered.empty()) co_return co_await send_payload(std::move(chunk), Bytes());
        co_return co_await send_payload(std::move(gathered), std::move(chunk));
    }
    buffer_.put_bytes(chunk.view());
    if (buffer_.size() <= kCopyCoalesceBytes) co_return WireResult<void>();
    co_return co_await send_payload(buffer_.split(), Bytes());
}

bool CopyInSink::try_send_chunk(Bytes chunk) {
    // A closed channel, a full one and a payload over the limit are the
    // waiting form's to report or wait for. A send that fails after the
    // check found the channel closed since: what the buffer held goes back
    // into it, and the waiting form then fails at its first wait.
    if (!sender_ || !sender_->has_room()) return false;
    if (chunk.size() > kCopyCoalesceBytes) {
        if (buffer_.size() + chunk.size() > FrontendMessage::kMaxCopyDataPayload) return false;
        Bytes gathered = buffer_.empty() ? Bytes() : buffer_.split();
        const bool sent = static_cast<bool>(sender_->try_send(CopyInMessage::message(
            gathered.empty() ? FrontendMessage::copy_data(std::move(chunk), Bytes())
                             : FrontendMessage::copy_data(gathered, std::move(chunk)))));
        if (!sent) buffer_.put_bytes(gathered.view());
        return sent;
    }
    if (buffer_.size() + chunk.size() <= kCopyCoalesceBytes) {
        buffer_.put_bytes(chunk.view());
        return true;
    }
    buffer_.put_bytes(chunk.view());
    Bytes payload = buffer_.split();
    if (sender_->try_send(CopyInMessage::message(FrontendMessage::copy_data(payload, Bytes())))) return true;
    buffer_.put_bytes(payload.view().substr(0, payload.size() - chunk.size()));
    return false;
}

bool CopyInSink::try_flush() {
    if (!sender_) return true;
    if (!buffer_.empty()) {
        if (!sender_->has_room()) return false;
        Bytes payload = buffer_.split();
        if (!sender_->try_send(CopyInMessage::message(FrontendMessage::copy_data(payload, Bytes())))) {
            // Closed after the check: flush fails on the bytes it holds.
            buffer_.put_bytes(payload.view());
            return false;
        }
    }
    // A channel the connection task has let go counts as flushed.
    return sender_->has_room() || sender_->is_closed();
}

asio::awaitable<WireResult<void>> CopyInSink::flush() {
    if (!sender_) co_return WireResult<void>();
    if (!buffer_.empty()) {
        if (!co_await sender_->wait_ready()) co_return Error::closed();
        if (auto sent = co_await send_payload(buffer_.split(), Bytes()); !sent) co_return sent;
    }
    // A channel the connection task has let go counts as flushed.
    (void)co_await sender_->wait_ready();
    co_return WireResult<void>();
}

asio::awaitable<WireResult<std::uint64_t>> CopyInSink::finish() {
    if (state_ == State::Active) {
        if (auto flushed = co_await flush(); !flushed) co_return std::move(flushed).error();
        if (!sender_ || !co_await sender_->wait_ready()) co_return Error::closed();
        if (!co_await sender_->send(CopyInMessage::done())) co_return Error::closed();
        state_ = State::Closing;
    }
    if (state_ == State::Closing) {
        // The channel ends behind the end marker.
        sender_.reset();
        state_ = State::Reading;
    }
    // A server error comes before the rest of the answer; the caller gets it
    // once the ReadyForQuery behind it has been recorded (a block it failed
    // then reads as failed).
    auto message = co_await responses_.next();
    if (!message) co_return co_await responses_.settle_error(std::move(message).error());
    const auto* complete = std::get_if<backend::CommandComplete>(&*message);
    if (complete == nullptr) co_return Error::unexpected_message();
    auto rows = extract_rows_affected(complete->tag.view());
    if (!rows) co_return std::move(rows).error();
    // CommandComplete ends the COPY, not its transaction: outside a
    // transaction block the rows are committed at the Sync behind it, and
    // that commit can still fail (a deferred constraint, a serialization
    // failure) or never happen (a server gone before it). Only the
    // ReadyForQuery says the rows are kept.
    auto ready = co_await responses_.next();
    if (!ready) co_return co_await responses_.settle_error(std::move(ready).error());
    if (!std::holds_alternative<backend::ReadyForQuery>(*ready)) co_return Error::unexpected_message();
    co_return *rows;
}

asio::awaitable<WireResult<CopyInSink>> copy_in(const Client& client, std::string_view sql) {
    if (!client.inner()) co_return Error::closed();
    ClientInner& inner = *client.inner();
    auto request = encode_unnamed_execute(inner, sql);
    if (!request) co_return std::move(request).error();

    auto [sender, receiver] = make_copy_in_channel();
    auto sent = inner.send(RequestMessages::copy_in(std::move(receiver)));
    if (!sent) co_return std::move(sent).error();
    Responses responses = std::move(*sent);
    if (!co_await sender.send(CopyInMessage::message(FrontendMessage::raw(std::move(*request)))))
        co_return Error::closed();

    auto started = co_await copy_start_answer(responses);
    if (!started) co_return std::move(started).error();
    if (!std::holds_alternative<backend::CopyInResponse>(*started)) co_return Error::unexpected_message();
    co_return CopyInSink(std::move(sender), std::move(responses));
}

}  // namespace zun::wire
