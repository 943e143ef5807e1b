/*
 * Waits until every answer asked for on a client has been read. When the requests are numbered, it
 * registers a wake-up through when_answers_read and awaits a oneshot that the connection task
 * fires. When no wait could be registered and the answers are still not known to be read, it sends
 * a lone Sync and reads until that Sync's ReadyForQuery.
 */
#include "wire/channel/await_ready.hpp"

#include "common/oneshot.hpp"
#include "wire/protocol/frontend_message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>
#include <variant>

namespace zun::wire {

namespace {

boost::asio::awaitable<WireResult<void>> lone_sync(ClientInner& inner) {
    auto request = inner.with_encode_buffer([](BytesMut& out) -> WireResult<void> {
        frontend::sync(out);
        return {};
    });
    if (!request) co_return std::move(request).error();
    auto sent = inner.send(RequestMessages::single(std::move(*request)));
    if (!sent) co_return std::move(sent).error();
    for (;;) {
        // Messages before the ReadyForQuery are dropped. Any error, including a server error, ends
        // the wait with that error.
        auto message = co_await sent->next();
        if (!message) co_return std::move(message).error();
        if (std::holds_alternative<backend::ReadyForQuery>(*message)) co_return WireResult<void>();
    }
}

}  // namespace

boost::asio::awaitable<WireResult<void>> await_ready(const Client& client) {
    if (!client.inner()) co_return Error::closed();
    ClientInner& inner = *client.inner();
    if (!inner.answers_read()) {
        auto [sender, receiver] = make_oneshot<bool>();
        // The sender is held through a shared_ptr so the wake-up lambda stays copyable, as
        // std::function requires.
        auto waker = std::make_shared<OneshotSender<bool>>(std::move(sender));
        if (inner.when_answers_read([waker] { waker->send(true); })) {
            auto [ec, woken] = co_await receiver.receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            // A cancelled wait says nothing of the answers.
            if (ec) co_return Error::closed();
        } else if (!inner.answers_read()) {
            // The requests are not numbered: a Sync's answer comes last.
            co_return co_await lone_sync(inner);
        }
    }
    // answered() also holds once the connection is over, so a finished wait can still find the
    // connection closed.
    if (client.is_closed()) co_return Error::closed();
    co_return WireResult<void>();
}

}  // namespace zun::wire
