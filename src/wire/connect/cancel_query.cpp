#include "wire/connect/cancel_query.hpp"

#include "wire/connect/cancel_query_raw.hpp"
#include "wire/connect/connect_socket.hpp"

namespace zun::wire {

boost::asio::awaitable<WireResult<void>> cancel_query(CancelToken token, TlsConnector tls) {
    if (!token.socket_settings) co_return Error::connect(IoError::invalid_input("unknown host"));
    const SocketSettings& settings = *token.socket_settings;

    const bool has_hostname = settings.hostname.has_value();
    TlsTarget target{std::move(tls), settings.hostname.value_or(std::string())};
    auto socket = co_await connect_socket(settings.addr, settings.port, settings.connect_timeout,
                                          settings.tcp_user_timeout, settings.keepalive);
    if (!socket) co_return std::move(socket).error();
    co_return co_await cancel_query_raw(std::move(socket).value(), token.ssl_mode, token.ssl_negotiation,
                                        std::move(target), has_hostname, token.process_id, token.secret_key);
}

boost::asio::awaitable<void> cancel_request_task(CancelToken token, TlsConnector tls) {
    auto outcome = co_await cancel_query(std::move(token), std::move(tls));
    static_cast<void>(outcome);
}

}  // namespace zun::wire
