#include "wire/statements/copy_out.hpp"

#include "wire/statements/copy_start.hpp"
#include "wire/channel/request_encoders.hpp"

#include <utility>
#include <variant>

namespace zun::wire {

namespace asio = boost::asio;

namespace {

// A message of the COPY's data that is not an error.
WireResult<std::optional<Bytes>> payload_of(backend::Message& message) {
    if (auto* data = std::get_if<backend::CopyData>(&message)) return std::optional<Bytes>(std::move(data->data));
    if (std::holds_alternative<backend::CopyDone>(message)) return std::optional<Bytes>();
    return Error::unexpected_message();
}

}  // namespace

asio::awaitable<WireResult<std::optional<Bytes>>> CopyOutStream::next() {
    auto message = co_await responses_.next();
    // A server error in the middle of the COPY: see Responses::settle_error.
    if (!message) co_return noted(co_await responses_.settle_error(std::move(message).error()));
    co_return noted(payload_of(*message));
}

std::optional<WireResult<std::optional<Bytes>>> CopyOutStream::try_next() {
    constexpr char kErrorResponse = 'E';
    if (!responses_.next_arrived() || responses_.batch().bytes()[0] == kErrorResponse) return std::nullopt;
    std::optional<WireResult<backend::Message>> message = responses_.next_in_batch();
    // Not an ErrorResponse: a failure here is the message's decoding, which
    // next() reports as it is.
    if (!*message) return noted(WireResult<std::optional<Bytes>>(std::move(*message).error()));
    return noted(payload_of(**message));
}

asio::awaitable<WireResult<CopyOutStream>> copy_out(const Client& client, std::string_view sql) {
    if (!client.inner()) co_return Error::closed();
    ClientInner& inner = *client.inner();
    auto request = encode_unnamed_execute(inner, sql);
    if (!request) co_return std::move(request).error();
    auto sent = inner.send(RequestMessages::single(std::move(*request)));
    if (!sent) co_return std::move(sent).error();
    Responses responses = std::move(*sent);
    auto started = co_await copy_start_answer(responses);
    if (!started) co_return std::move(started).error();
    if (!std::holds_alternative<backend::CopyOutResponse>(*started)) co_return Error::unexpected_message();
    co_return CopyOutStream(std::move(responses));
}

}  // namespace zun::wire
