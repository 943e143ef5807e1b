/*
 * Tests PgStream over plain TCP, a Unix-domain socket pair and TLS, reached through connect_tls
 * with the Postgres negotiation or built directly from a socket. Each test runs a peer coroutine
 * and a client coroutine on one event loop (test::Loopback or an io_context). Results go into
 * locals captured by reference and are checked once the loop has finished. The PgStreamTlsTest
 * fixture plays a server that reads the SSL request, answers "S" and handshakes, then hands its
 * TLS stream and the client's PgStream to per-test scripts. The checks cover half-close through
 * shutdown, close-on-exec, a concurrent read and write, close_notify handling and the channel
 * binding digest.
 */
#include "wire/connect/connect_tls.hpp"
#include "wire/connect/pg_stream.hpp"
#include "wire/connect/server_cert_verifier.hpp"
#include "wire/connect/tls_connector.hpp"

#include "tls_loopback.hpp"
#include "tls_test_support.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>

namespace zun::wire {
namespace {

using test::asio::awaitable;
using test::tcp;
namespace asio = test::asio;

// Uses DangerousNoVerify so the in-test certificate is accepted without chain checks; a failed
// build throws, so a test stops instead of using a missing connector.
TlsConnector no_verify_connector() {
    auto built = TlsConnector::build(std::make_shared<DangerousNoVerify>(), nullptr);
    if (!built) {
        throw std::runtime_error(built.error());
    }
    return std::move(*built);
}

// Completion handler for co_spawn: an exception escaping a coroutine is rethrown out of io.run()
// instead of being dropped.
void rethrow(std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Reads until the stream ends; fails the test on a read error.
awaitable<std::string> drain(PgStream& stream) {
    std::string data;
    char buffer[4096];
    while (true) {
        // A result of zero means the peer ended its sending side; on an error the failure is
        // recorded and the bytes read so far are returned.
        auto n = co_await stream.read_some(asio::buffer(buffer));
        if (!n) {
            ADD_FAILURE() << "read failed: " << n.error().message();
            co_return data;
        }
        if (*n == 0) {
            co_return data;
        }
        data.append(buffer, *n);
    }
}

// The peer's side of a plain exchange: reads the client's bytes up to its
// shutdown, answers, and closes.
template <class Socket>
awaitable<std::string> answer_after_shutdown(Socket& peer, std::string_view answer) {
    // read_to_end returns only after the client's shutdown, so the answer goes out after the whole
    // request arrived; the client still reading "pong" shows shutdown closed only its sending
    // side.
    std::string received = co_await test::read_to_end(peer);
    co_await test::write_text(peer, answer);
    peer.close();
    co_return received;
}

TEST(PgStreamTest, PlainSocketsCarryBytesAndShutDownTheSendingSide) {
    // TCP, through the negotiation with sslmode disable.
    {
        test::Loopback loopback;
        std::string server_got, client_got;
        loopback.spawn([&]() -> awaitable<void> {
            auto peer = co_await loopback.accept();
            server_got = co_await answer_after_shutdown(peer, "pong");
        });
        loopback.spawn([&]() -> awaitable<void> {
            // With SslMode::Disable no SSL request is sent, so the peer receives exactly "ping".
            auto connected = co_await connect_tls(co_await loopback.connect(), SslMode::Disable,
                                                  SslNegotiation::Postgres,
                                                  TlsTarget{no_verify_connector(), "localhost"}, true);
            EXPECT_TRUE(connected);
            if (!connected) co_return;
            PgStream& stream = *connected;
            // A plain stream has no TLS session, so it has no channel binding either.
            EXPECT_FALSE(stream.is_tls());
            EXPECT_FALSE(stream.channel_binding().has_value());
            EXPECT_TRUE(co_await stream.write_all(asio::buffer(std::string_view("ping"))));
            EXPECT_TRUE(co_await stream.flush());
            EXPECT_TRUE(co_await stream.shutdown());
            client_got = co_await drain(stream);
        });
        loopback.run();
        EXPECT_EQ(server_got, "ping");
        EXPECT_EQ(client_got, "pong");
    }
    // Unix-domain, from a socket pair that was not opened close-on-exec.
    {
        asio::io_context io;
        PgStream::UnixSocket client(io), peer(io);
        // connect_pair does not set close-on-exec; the assert below confirms that, so the check
        // after io.run shows connect_tls set the flag.
        asio::local::connect_pair(client, peer);
        // Taken before client is moved into connect_tls; the descriptor number is what the later
        // check inspects.
        const int client_fd = client.native_handle();
        ASSERT_FALSE(close_on_exec(client_fd));
        // Declared outside the coroutine so the stream, and its descriptor, stay open until after
        // io.run and the close-on-exec check sees a live descriptor.
        std::optional<PgStream> stream;
        std::string server_got, client_got;
        asio::co_spawn(io, [&]() -> awaitable<void> {
            server_got = co_await answer_after_shutdown(peer, "pong");
        }, rethrow);
        asio::co_spawn(io, [&]() -> awaitable<void> {
            auto connected = co_await connect_tls(std::move(client), SslMode::Disable,
                                                  SslNegotiation::Postgres,
                                                  TlsTarget{no_verify_connector(), ""}, false);
            EXPECT_TRUE(connected);
            if (!connected) co_return;
            stream.emplace(std::move(*connected));
            EXPECT_TRUE(stream->is_unix());
            EXPECT_TRUE(co_await stream->write_all(asio::buffer(std::string_view("ping"))));
            EXPECT_TRUE(co_await stream->shutdown());
            client_got = co_await drain(*stream);
        }, rethrow);
        io.run();
        ASSERT_TRUE(stream.has_value());
        EXPECT_TRUE(close_on_exec(client_fd));
        EXPECT_EQ(server_got, "ping");
        EXPECT_EQ(client_got, "pong");
    }
}

// After Terminate the server closes its end at once; bytes still on their
// way to it (a TLS close_notify) make its kernel reset the connection. Our
// sending direction ended with the connection: shutting it down is done.
TEST(PgStreamTest, ShutdownOfAConnectionThePeerHasResetSucceeds) {
    test::Loopback loopback;
    std::optional<Result<std::size_t, IoError>> read;
    std::optional<Result<void, IoError>> shut;
    loopback.spawn([&]() -> awaitable<void> {
        auto peer = co_await loopback.accept();
        // Closing with a zero linger time sends a reset instead of a FIN.
        peer.set_option(asio::socket_base::linger(true, 0));
        peer.close();
    });
    loopback.spawn([&]() -> awaitable<void> {
        // Built straight from the socket, with no SSL negotiation.
        PgStream stream(co_await loopback.connect());
        char buffer[16];
        // The reset has arrived once the read reports it.
        read.emplace(co_await stream.read_some(asio::buffer(buffer)));
        shut.emplace(co_await stream.shutdown());
    });
    loopback.run();
    ASSERT_TRUE(read.has_value());
    // The read fails because of the reset; the shutdown after it must still report success.
    EXPECT_FALSE(*read);
    ASSERT_TRUE(shut.has_value());
    EXPECT_TRUE(*shut) << shut->error().message();
}

// A TLS client stream against an in-test server; `server` gets the accepted
// and handshaken server stream.
class PgStreamTlsTest : public ::testing::Test {
protected:
    using ServerStream = asio::ssl::stream<tcp::socket>;

    // Captures locals by reference; this is sound because loopback.run() returns only after both
    // coroutines finish, and the test's own locals outlive run.
    template <class ServerScript, class ClientScript>
    void run(ServerScript server, ClientScript client) {
        test::Loopback& loopback = loopback_;
        // The context is built from the fixture's server certificate and key; the server coroutine
        // references it.
        auto context = test::server_tls_context(pki_.server.get(), pki_.server_key.get());
        loopback.spawn([&]() -> awaitable<void> {
            ServerStream tls(co_await loopback.accept(), context);
            // The 8-byte SSL request and the "S" reply travel on the raw TCP socket, before the
            // TLS handshake starts.
            const std::string request = co_await test::read_exactly(tls.next_layer(), 8);
            EXPECT_EQ(request, test::kSslRequestBytes);
            co_await test::write_text(tls.next_layer(), "S");
            // Started only after "S" is written, since the client begins its handshake when it
            // reads that byte.
            co_await tls.async_handshake(asio::ssl::stream_base::server, test::use_awaitable);
            co_await server(tls);
        });
        loopback.spawn([&]() -> awaitable<void> {
            auto socket = co_await loopback.connect();
            // Recorded before the socket is moved, so tests can check close-on-exec on it after
            // run.
            client_fd_ = socket.native_handle();
            auto connected = co_await connect_tls(std::move(socket), SslMode::Require,
                                                  SslNegotiation::Postgres,
                                                  TlsTarget{no_verify_connector(), "localhost"}, true);
            EXPECT_TRUE(connected);
            if (!connected) co_return;
            stream_.emplace(std::move(*connected));
            EXPECT_TRUE(stream_->is_tls());
            co_await client(*stream_);
        });
        loopback.run();
    }

    test::TestPki pki_;
    // -1 until the client has connected.
    test::Loopback loopback_;  // once per test
    int client_fd_ = -1;
    // Outlives the scripts, so the client socket stays open until the end.
    std::optional<PgStream> stream_;
};

TEST_F(PgStreamTlsTest, OneReadAndOneWriteRunAtTheSameTime) {
    // More than the socket buffers hold: the echo only keeps flowing while
    // the client reads during its own writes.
    std::string sent(4 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // The block index term keeps equal offsets apart: byte 0 is 0, while byte 4096 is
        // (4096*131 + 1) mod 256 = 1, so a repeated or misplaced block fails the comparison.
        sent[i] = static_cast<char>(i * 131 + i / 4096);
    }
    std::string echoed;
    run(
        [&](PgStreamTlsTest::ServerStream& tls) -> awaitable<void> {
            char buffer[16384];
            std::size_t total = 0;
            // Each read may return part of a record; the same n bytes are written back in full
            // before the next read.
            while (total < sent.size()) {
                const std::size_t n = co_await tls.async_read_some(asio::buffer(buffer), test::use_awaitable);
                co_await asio::async_write(tls, asio::buffer(buffer, n), test::use_awaitable);
                total += n;
            }
        },
        [&](PgStream& stream) -> awaitable<void> {
            // The writer runs as a separate coroutine on the stream's executor, so a write and the
            // read loop below are in flight together; chunks of 100000 bytes give 41 full chunks
            // and one of 94304.
            asio::co_spawn(stream.get_executor(), [&]() -> awaitable<void> {
                std::string_view rest = sent;
                while (!rest.empty()) {
                    const std::size_t chunk = std::min<std::size_t>(rest.size(), 100000);
                    EXPECT_TRUE(co_await stream.write_all(asio::buffer(rest.data(), chunk)));
                    rest.remove_prefix(chunk);
                }
            }, asio::detached);
            char buffer[8192];
            while (echoed.size() < sent.size()) {
                auto n = co_await stream.read_some(asio::buffer(buffer));
                // An error or end of stream before every byte came back fails the test.
                if (!n || *n == 0) {
                    ADD_FAILURE() << "echo ended early";
                    co_return;
                }
                echoed.append(buffer, *n);
            }
        });
    // Compared with == so a mismatch prints the two sizes instead of two 4 MiB strings.
    EXPECT_TRUE(echoed == sent) << "echoed " << echoed.size() << " of " << sent.size() << " bytes";
}

TEST_F(PgStreamTlsTest, ShutdownSendsCloseNotifyWithoutWaitingForThePeers) {
    // Starts non-empty so a server script that never reached the read cannot pass as an empty
    // result.
    std::string after_close_notify = "unset";
    bool client_done = false;
    run(
        [&](PgStreamTlsTest::ServerStream& tls) -> awaitable<void> {
            // The client's close_notify ends the TLS stream...
            char byte;
            auto [tls_error, got] =
                co_await tls.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(test::use_awaitable));
            EXPECT_EQ(tls_error, asio::error::eof) << tls_error.message();
            EXPECT_EQ(got, 0u);
            // ...and the socket's sending side is shut down after it, while
            // this side has not answered with its own close_notify.
            after_close_notify = co_await test::read_to_end(tls.next_layer());
            // The client's shutdown already returned, though this side sent no close_notify of its
            // own.
            EXPECT_TRUE(client_done);
        },
        [&](PgStream& stream) -> awaitable<void> {
            auto shut = co_await stream.shutdown();
            EXPECT_TRUE(shut) << shut.error().message();
            client_done = true;
        });
    // No bytes followed the close_notify before the TCP stream ended.
    EXPECT_EQ(after_close_notify, "");
}

TEST_F(PgStreamTlsTest, PeerDroppingTheSocketWithoutCloseNotifyIsAnError) {
    std::optional<Result<std::size_t, IoError>> read;
    run(
        [&](PgStreamTlsTest::ServerStream& tls) -> awaitable<void> {
            co_await asio::async_write(tls, asio::buffer(std::string_view("x")), test::use_awaitable);
            // Closing the raw socket skips the TLS shutdown, so no close_notify is sent.
            tls.next_layer().close();
        },
        [&](PgStream& stream) -> awaitable<void> {
            char buffer[16];
            auto first = co_await stream.read_some(asio::buffer(buffer));
            // The first read yields the one-byte "x" record.
            EXPECT_TRUE(first && *first == 1);
            read.emplace(co_await stream.read_some(asio::buffer(buffer)));
        });
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(*read);
    // A truncated TLS stream is reported as an UnexpectedEof error, not as a zero-length read.
    EXPECT_EQ(read->error().category(), IoErrorCategory::UnexpectedEof);
    EXPECT_EQ(read->error().message(), "peer closed connection without sending TLS close_notify");
}

TEST_F(PgStreamTlsTest, SocketIsCloseOnExecAndCarriesChannelBinding) {
    // Empty scripts: only the state left by connection setup is checked.
    run([](PgStreamTlsTest::ServerStream&) -> awaitable<void> { co_return; },
        [](PgStream&) -> awaitable<void> { co_return; });
    ASSERT_TRUE(stream_.has_value());
    EXPECT_TRUE(close_on_exec(client_fd_));
    // The server certificate is signed with SHA-256: its binding is the
    // SHA-256 of its DER encoding.
    const auto der = test::certificate_der(pki_.server.get());
    // 32 bytes is the SHA-256 digest size.
    unsigned char digest[32];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success and writes the digest length to length.
    ASSERT_EQ(EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr), 1);
    ASSERT_TRUE(stream_->channel_binding().has_value());
    EXPECT_EQ(*stream_->channel_binding(), std::vector<std::uint8_t>(digest, digest + length));
}

}  // namespace
}  // namespace zun::wire
