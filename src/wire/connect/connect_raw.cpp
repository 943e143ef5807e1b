/*
 * Turns a connected socket into a Client and Connection pair. start_session negotiates TLS, wraps
 * the stream in a StartupStream and drives the Startup machine: each step writes its replies into
 * one buffer, which send_pending flushes before the next server message is read, until the machine
 * reports done. finish_session then splits the session into a Client and a Connection that share a
 * request channel, a ReadyStatusCell and a DirectWrite. connect_raw runs the two back to back.
 */
#include "wire/connect/connect_raw.hpp"

#include "wire/config/os_user.hpp"
#include "wire/auth/startup.hpp"

#include <boost/asio/buffer.hpp>

#include <memory>
#include <utility>
#include <variant>

namespace zun::wire {

namespace asio = boost::asio;

namespace {

WireResult<std::string> startup_user(const Config& config) {
    // A configured user is used as given, even when empty; only an unset user falls back to the OS
    // user, and a failure there is reported with kind Io.
    if (config.user) return *config.user;
    auto user = os_user_name();
    if (!user) return Error::io(std::move(user).error());
    return std::move(user).value();
}

// Sends what the machine wrote, if anything; every message goes out on its
// own, as soon as it is complete.
asio::awaitable<WireResult<void>> send_pending(StartupStream& stream, BytesMut& out) {
    // An empty buffer means the machine had nothing to send for this step, so no write is made.
    if (out.empty()) co_return WireResult<void>{};
    auto sent = co_await stream.send(out.view());
    // Cleared before the result is checked, so a later step never resends these bytes.
    out.clear();
    if (!sent) co_return Error::io(std::move(sent).error());
    co_return WireResult<void>{};
}

}  // namespace

asio::awaitable<WireResult<PgStream>> negotiate_tls(ConnectedSocket socket, SslMode ssl_mode,
                                                    SslNegotiation ssl_negotiation, TlsTarget target,
                                                    bool has_hostname) {
    if (auto* tcp = std::get_if<PgStream::TcpSocket>(&socket)) {
        co_return co_await connect_tls(std::move(*tcp), ssl_mode, ssl_negotiation, std::move(target), has_hostname);
    }
    co_return co_await connect_tls(std::move(std::get<PgStream::UnixSocket>(socket)), ssl_mode, ssl_negotiation,
                                   std::move(target), has_hostname);
}

asio::awaitable<WireResult<StartedSession>> start_session(ConnectedSocket socket, TlsTarget target, bool has_hostname,
                                                          const Config& config) {
    auto tls = co_await negotiate_tls(std::move(socket), config.ssl_mode, config.ssl_negotiation, std::move(target),
                                      has_hostname);
    if (!tls) co_return std::move(tls).error();
    StartupStream stream(std::move(tls).value());

    auto user = startup_user(config);
    if (!user) co_return std::move(user).error();

    // The channel-binding data is read from the stream that TLS produced, so it must be taken
    // after negotiate_tls.
    Startup machine(config, std::move(user).value(), stream.stream().channel_binding());
    BytesMut out;
    if (auto started = machine.start(out); !started) co_return std::move(started).error();
    if (auto sent = co_await send_pending(stream, out); !sent) co_return std::move(sent).error();

    while (!machine.done()) {
        auto message = co_await stream.next();
        if (!message) co_return Error::io(std::move(message).error());
        // The server closing before start-up is done is reported by Startup::end_of_stream rather
        // than as an I/O error.
        if (!*message) co_return Startup::end_of_stream();
        auto status = machine.on_message(**message, out);
        if (!status) co_return std::move(status).error();
        if (auto sent = co_await send_pending(stream, out); !sent) co_return std::move(sent).error();
    }

    // process_id and secret_key are the cancel key; take_held_back hands over the messages the
    // machine queued during start-up.
    co_return StartedSession{std::move(stream), machine.process_id(), machine.secret_key(),
                             machine.take_parameters(), machine.take_held_back()};
}

NewConnection finish_session(StartedSession session, const Config& config) {
    // The sender goes to the Client and the receiver to the Connection, and this is the only link
    // between them for requests.
    auto [sender, receiver] = make_request_channel();
    // The status of the ReadyForQuery that ended start-up is not trusted: a
    // connection starts idle.
    auto ready_status = ReadyStatusCell::create('I');
    // The Client and Connection hold the same DirectWrite and the same ready status cell.
    auto direct = std::make_shared<DirectWrite>();
    Client client(std::move(sender), config.ssl_mode, config.ssl_negotiation, session.process_id,
                  session.secret_key, ready_status, direct);
    // Bytes already read past the last start-up message move to the Connection with the stream,
    // rather than being lost.
    BytesMut read_buffer = session.stream.take_read_buffer();
    Connection connection(session.stream.take_stream(), std::move(read_buffer), std::move(session.held_back),
                          std::move(session.parameters), std::move(receiver), std::move(ready_status),
                          std::move(direct));
    return NewConnection{std::move(client), std::move(connection)};
}

asio::awaitable<WireResult<NewConnection>> connect_raw(ConnectedSocket socket, TlsTarget target, bool has_hostname,
                                                       const Config& config) {
    auto session = co_await start_session(std::move(socket), std::move(target), has_hostname, config);
    if (!session) co_return std::move(session).error();
    co_return finish_session(std::move(session).value(), config);
}

}  // namespace zun::wire
