#include "wire/connect/cancel_query.hpp"

#include "wire/channel/direct_write.hpp"
#include "wire/connect/cancel_query_raw.hpp"
#include "wire/connect/connect_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

namespace zun::wire {

namespace {

namespace asio = boost::asio;

asio::awaitable<WireResult<void>> send_cancel(CancelToken token, TlsConnector tls) {
    const SocketSettings& settings = *token.socket_settings;

    const bool has_hostname = settings.hostname.has_value();
    TlsTarget target{std::move(tls), settings.hostname.value_or(std::string())};
    auto socket = co_await connect_socket(settings.addr, settings.port, settings.connect_timeout,
                                          settings.tcp_user_timeout, settings.keepalive);
    if (!socket) co_return std::move(socket).error();
    co_return co_await cancel_query_raw(std::move(socket).value(), token.ssl_mode, token.ssl_negotiation,
                                        std::move(target), has_hostname, token.process_id, token.secret_key);
}

// How long a CancelRequest waits before it looks again whether its
// statement has gone out. Most find it written at once, the rest mostly
// after a writer's turn of a millisecond or two; but a statement queued
// behind an open COPY, or on a connection whose peer stopped reading, may
// stay unwritten for the request's whole limit, and a load of cancels must
// not each wake a thousand times a second for that long. So the pause
// doubles from the first up to the longest.
constexpr std::chrono::milliseconds kFirstWrittenPoll{1};
constexpr std::chrono::milliseconds kLongestWrittenPoll{50};

// False when the task was stopped meanwhile.
asio::awaitable<bool> wait_until_written(const DirectWrite& writes, std::uint64_t statement,
                                         std::chrono::nanoseconds limit) {
    if (writes.written(statement)) co_return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::chrono::milliseconds pause = kFirstWrittenPoll;
    while (!writes.written(statement)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        timer.expires_at(std::min(now + pause, deadline));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        pause = std::min(pause * 2, kLongestWrittenPoll);
    }
    co_return true;
}

// The bound on each wait of a CancelRequest: the connection's
// connect_timeout, or the default. `token` has its socket settings.
std::chrono::nanoseconds request_limit(const CancelToken& token) {
    return token.socket_settings->connect_timeout.value_or(kCancelRequestLimit);
}

}  // namespace

asio::awaitable<WireResult<void>> cancel_query(CancelToken token, TlsConnector tls) {
    if (!token.socket_settings) co_return Error::connect(IoError::invalid_input("unknown host"));
    const std::chrono::nanoseconds limit = request_limit(token);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (send_cancel(std::move(token), std::move(tls)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) co_return Error::connect(IoError::timed_out("cancel request timed out"));
    co_return std::move(std::get<0>(first));
}

boost::asio::awaitable<void> cancel_request_task(CancelToken token, TlsConnector tls, std::uint64_t statement) {
    if (token.writes && statement != 0 && token.socket_settings) {
        if (!co_await wait_until_written(*token.writes, statement, request_limit(token))) co_return;
    }
    auto outcome = co_await cancel_query(std::move(token), std::move(tls));
    static_cast<void>(outcome);
}

}  // namespace zun::wire
