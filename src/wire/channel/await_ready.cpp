#include "wire/channel/await_ready.hpp"

#include "wire/protocol/frontend_message.hpp"

#include <utility>
#include <variant>

namespace zun::wire {

boost::asio::awaitable<WireResult<void>> await_ready(const Client& client) {
    if (!client.inner()) co_return Error::closed();
    auto request = client.inner()->with_encode_buffer([](BytesMut& out) -> WireResult<void> {
        frontend::sync(out);
        return {};
    });
    if (!request) co_return std::move(request).error();
    auto sent = client.inner()->send(RequestMessages::single(std::move(*request)));
    if (!sent) co_return std::move(sent).error();
    for (;;) {
        auto message = co_await sent->next();
        if (!message) co_return std::move(message).error();
        if (std::holds_alternative<backend::ReadyForQuery>(*message)) co_return WireResult<void>();
    }
}

}  // namespace zun::wire
