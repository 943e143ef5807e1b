/*
 * Sends one simple Query, then reads its answer message by message until ReadyForQuery, keeping
 * only the text of the latest CommandComplete tag. RowDescription, DataRow and EmptyQueryResponse
 * messages are passed over; any other message ends the call with an unexpected-message error.
 */
#include "wire/channel/simple_command_tag.hpp"

#include "wire/channel/request_encoders.hpp"

#include <utility>
#include <variant>

namespace zun::wire {

namespace asio = boost::asio;

asio::awaitable<WireResult<std::string>> simple_command_tag(const Client& client, std::string_view sql) {
    if (!client.inner()) co_return Error::closed();
    auto request = encode_simple_query(*client.inner(), sql);
    if (!request) co_return std::move(request).error();
    auto sent = client.inner()->send(RequestMessages::single(std::move(*request)));
    if (!sent) co_return std::move(sent).error();
    Responses responses = std::move(*sent);
    std::string tag;
    for (;;) {
        auto message = co_await responses.next();
        if (!message) co_return co_await responses.settle_error(std::move(message).error());
        if (const auto* complete = std::get_if<backend::CommandComplete>(&*message)) {
            auto text = decode_utf8_text(complete->tag.view());
            if (!text) co_return Error::parse(std::move(text).error());
            // Each CommandComplete replaces the tag kept so far, so for "BEGIN; COMMIT" the result
            // is the tag of the COMMIT.
            tag.assign(*text);
            continue;
        }
        if (std::holds_alternative<backend::ReadyForQuery>(*message)) co_return tag;
        // An EmptyQueryResponse leaves the tag empty unless a CommandComplete came earlier in the
        // same answer.
        const bool dropped = std::holds_alternative<backend::RowDescription>(*message) ||
                             std::holds_alternative<backend::DataRow>(*message) ||
                             std::holds_alternative<backend::EmptyQueryResponse>(*message);
        if (!dropped) co_return Error::unexpected_message();
    }
}

}  // namespace zun::wire
