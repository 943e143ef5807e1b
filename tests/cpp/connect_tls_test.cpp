/*
 * Tests connect_tls, which negotiates TLS on a freshly connected stream, first against a scripted
 * loopback server and then against a real cluster. Each scripted test spawns a server coroutine
 * and a client coroutine on one test::Loopback and runs it to completion. Whatever both sides saw
 * is copied into locals, because a returned stream cannot outlive the loopback's io_context. The
 * scripted cases cover the server's one-byte answer to the SSLRequest, server-name checks made
 * before any handshake, the disable and direct paths, certificate verification with the SNI the
 * server received, and a server closing mid-handshake. The cluster fixture reuses one io_context
 * across negotiations and calls ZUN_NO_CLUSTER when ZUN_TEST_PORT is unset.
 */
#include "wire/connect/connect_tls.hpp"
#include "wire/connect/root_cert_store.hpp"
#include "wire/connect/server_cert_verifier.hpp"
#include "wire/connect/tls_connector.hpp"

#include "tls_loopback.hpp"
#include "support/cluster_env.hpp"
#include "tls_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zun::wire {
namespace {

using test::asio::awaitable;
using test::tcp;
namespace asio = test::asio;

// Unwraps a connector build result and throws with the failure text, so a test never goes on with
// a connector that was not built.
TlsConnector must(Result<TlsConnector, std::string> built) {
    if (!built) {
        throw std::runtime_error(built.error());
    }
    return std::move(*built);
}

// Connector built with DangerousNoVerify and a null second argument. It is used wherever the
// certificate is not under test; the scripted cases show it succeeding even for a host name the
// certificate does not list.
TlsConnector no_verify_connector() {
    return must(TlsConnector::build(std::make_shared<DangerousNoVerify>(), nullptr));
}

// Builds a trust store holding only the given CA in DER form. A refusal throws, so a bad test CA
// shows up as its own failure and not as a verification error later.
RootCertStore roots_of(X509* ca) {
    RootCertStore roots;
    if (!roots.add_der(test::certificate_der(ca))) {
        throw std::runtime_error("test CA refused");
    }
    return roots;
}

// The texts of an error's cause chain, the error's own text first.
std::vector<std::string> chain_of(const Error& error) {
    std::vector<std::string> texts;
    // Walks from the error's own source through each source() link until null. For a server
    // closing mid-handshake this yields exactly two texts, as
    // ServerClosingDuringTheHandshakeIsATlsError checks.
    for (const ErrorSource* link = &error.as_source(); link != nullptr; link = link->source()) {
        texts.push_back(link->to_string());
    }
    return texts;
}

std::string cause_of(const Error& error) {
    // Only the direct cause is returned, not the whole chain. The placeholder text never equals an
    // expected cause, so a missing cause cannot pass a comparison.
    return error.cause() != nullptr ? error.cause()->to_string() : "<no cause>";
}

// ---------------------------------------------------------------------------
// Negotiation against a scripted server

// What the scripted server saw and what the client got. The client's stream
// itself cannot outlive the io_context it runs on.
struct Outcome {
    std::string server_received;  // bytes read up to the client's close
    bool plain = false;           // the client got a plain stream
    // Set only when connect_tls failed; stays empty when the client got a stream.
    std::optional<ErrorKind> error;
    std::string cause;            // of the error
    std::string client_read;      // what the client read after a plain result
};

// The server reads the SSLRequest, writes `answer` (nothing: it closes at
// once), then reads whatever else comes until the client closes. A plain
// client reads what follows the answer.
Outcome run_answer_script(SslMode mode, std::string answer, std::string host = "localhost",
                          bool has_hostname = true) {
    Outcome outcome;
    test::Loopback loopback;
    // Server side. It must see the SSLRequest before anything else, whatever the answer.
    loopback.spawn([&]() -> awaitable<void> {
        auto peer = co_await loopback.accept();
        // Eight bytes is the whole SSLRequest; the comparison fails if the client sent anything
        // else first.
        const std::string request = co_await test::read_exactly(peer, 8);
        EXPECT_EQ(request, test::kSslRequestBytes);
        // An empty answer closes the connection without replying, which the client reports as an
        // Io error with cause "early eof".
        if (answer.empty()) {
            co_return;
        }
        co_await test::write_text(peer, answer);
        // Reads until the client shuts down or drops the stream. Any bytes here were written by
        // the client after the answer, such as a ClientHello.
        outcome.server_received = co_await test::read_to_end(peer);
    });
    loopback.spawn([&]() -> awaitable<void> {
        // Verification is off, so only the answer byte, the mode and the host decide the result.
        TlsTarget target(no_verify_connector(), host);
        auto result = co_await connect_tls(co_await loopback.connect(), mode,
                                           SslNegotiation::Postgres, std::move(target), has_hostname);
        // An error is recorded and the stream is dropped at once, which also ends the server's
        // read with nothing received.
        if (!result) {
            outcome.error = result.error().kind();
            outcome.cause = cause_of(result.error());
            co_return;
        }
        EXPECT_FALSE(result->is_tls());
        outcome.plain = !result->is_tls();
        // Enough room for the "hello" that every script sends after its answer byte.
        char buffer[64];
        auto n = co_await result->read_some(asio::buffer(buffer));
        if (n) outcome.client_read.assign(buffer, *n);
        // Ends the server's read.
        EXPECT_TRUE(co_await result->shutdown());
    });
    // Runs both coroutines to completion. outcome is filled through references, so it is read only
    // after this returns.
    loopback.run();
    return outcome;
}

TEST(ConnectTlsScriptedTest, AnswerToTheSslRequestDecides) {
    struct Case {
        const char* name;
        SslMode mode;
        std::string answer;  // what the server writes after the request
        std::optional<ErrorKind> error;
        std::string cause;   // of the error
    };
    // Only N with prefer yields a plain stream. Any other byte, an E, or a close fails in both
    // modes; the cause shows the unexpected byte in hex, e.g. 'X' as 0x58.
    const Case cases[] = {
        {"prefer, N: plain", SslMode::Prefer, "Nhello", std::nullopt, ""},
        {"require, N", SslMode::Require, "Nhello", ErrorKind::Tls, "server does not support TLS"},
        // Nothing but N lets prefer go on in plain text.
        {"prefer, unexpected byte", SslMode::Prefer, "Xhello", ErrorKind::Tls,
         "received invalid response to SSL negotiation: 0x58"},
        {"require, unexpected byte", SslMode::Require, "\x01hello", ErrorKind::Tls,
         "received invalid response to SSL negotiation: 0x01"},
        {"prefer, E", SslMode::Prefer, "Ehello", ErrorKind::Tls, "server sent an error response during SSL exchange"},
        {"require, E", SslMode::Require, "Ehello", ErrorKind::Tls,
         "server sent an error response during SSL exchange"},
        {"prefer, closed before answering", SslMode::Prefer, "", ErrorKind::Io, "early eof"},
        {"require, closed before answering", SslMode::Require, "", ErrorKind::Io, "early eof"},
    };
    // Each case gets a fresh loopback and server through run_answer_script.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run_answer_script(c.mode, c.answer);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.cause, c.cause);
        if (!c.error) {
            EXPECT_TRUE(outcome.plain);
            // Only the answer byte was taken before the stream was handed on.
            EXPECT_EQ(outcome.client_read, "hello");
        }
        // In every case the client writes nothing after the answer: neither a handshake nor data.
        EXPECT_EQ(outcome.server_received, "");
    }
}

TEST(ConnectTlsScriptedTest, NoHandshakeWithoutAUsableServerName) {
    struct Case {
        const char* name;
        std::string host;
        bool has_hostname;
        std::string cause;
    };
    const Case cases[] = {
        {"no host name", "", false, "no hostname provided for TLS handshake"},
        {"not a DNS name or address", "db host!", true, "invalid dns name"},
        {"malformed address", "10.0.0.256", true, "invalid dns name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const SslMode mode : {SslMode::Prefer, SslMode::Require}) {
            // The server answers "S", so it would accept TLS; any failure here comes from the host
            // check, and it must hold in both prefer and require.
            Outcome outcome = run_answer_script(mode, "S", c.host, c.has_hostname);
            EXPECT_EQ(outcome.error, ErrorKind::Tls);
            EXPECT_EQ(outcome.cause, c.cause);
            // No ClientHello went out.
            EXPECT_EQ(outcome.server_received, "");
        }
    }
}

TEST(ConnectTlsScriptedTest, DisableAndDirectNegotiationSendNoSslRequest) {
    struct Case {
        const char* name;
        SslMode mode;
        SslNegotiation negotiation;
        std::optional<std::string> cause;  // nullopt: connects
        bool tls = false;
    };
    // disable writes no SSLRequest with either negotiation. prefer with direct is refused before
    // anything is written. require with direct starts the handshake at once, with no SSLRequest
    // first.
    const Case cases[] = {
        {"disable", SslMode::Disable, SslNegotiation::Postgres, std::nullopt},
        {"disable, direct", SslMode::Disable, SslNegotiation::Direct, std::nullopt},
        {"prefer, direct",
         SslMode::Prefer, SslNegotiation::Direct,
         "weak sslmode \"prefer\" may not be used with sslnegotiation=direct (use \"require\")"},
        {"require, direct: handshake at once", SslMode::Require, SslNegotiation::Direct, std::nullopt,
         true},
    };
    // Server certificate and key from the test PKI; only the direct require case uses the TLS
    // context.
    test::TestPki pki;
    auto context = test::server_tls_context(pki.server.get(), pki.server_key.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Loopback loopback;
        std::string server_received;
        // Keeps the result after the client coroutine ends so it can be checked after run(); an
        // empty optional means the client coroutine never finished.
        std::optional<WireResult<PgStream>> client;
        loopback.spawn([&]() -> awaitable<void> {
            auto peer = co_await loopback.accept();
            // Only the direct require case expects TLS, so only it performs a server handshake
            // before reading.
            if (c.tls) {
                asio::ssl::stream<tcp::socket> tls(std::move(peer), context);
                co_await tls.async_handshake(asio::ssl::stream_base::server, test::use_awaitable);
                server_received = co_await test::read_to_end(tls);
            } else {
                server_received = co_await test::read_to_end(peer);
            }
        });
        loopback.spawn([&]() -> awaitable<void> {
            TlsTarget target(no_verify_connector(), "localhost");
            auto result = co_await connect_tls(co_await loopback.connect(), c.mode, c.negotiation,
                                               std::move(target), true);
            if (result) {
                EXPECT_EQ(result->is_tls(), c.tls);
                // A known first write: for disable and direct the server must see it as its very
                // first bytes, which shows no SSLRequest preceded it.
                EXPECT_TRUE(co_await result->write_all(asio::buffer(std::string_view("first"))));
                EXPECT_TRUE(co_await result->shutdown());
            }
            client.emplace(std::move(result));
        });
        loopback.run();
        ASSERT_TRUE(client.has_value());
        if (c.cause) {
            ASSERT_FALSE(*client);
            EXPECT_EQ(client->error().kind(), ErrorKind::Tls);
            EXPECT_EQ(cause_of(client->error()), *c.cause);
            // A refused combination writes nothing at all, so the server's read ends empty.
            EXPECT_EQ(server_received, "");
        } else {
            ASSERT_TRUE(*client) << cause_of(client->error());
            // The client's first bytes are the first the server sees.
            EXPECT_EQ(server_received, "first");
        }
    }
}

TEST(ConnectTlsScriptedTest, HandshakeChecksTheServerCertificate) {
    test::TestPki pki;
    auto context = test::server_tls_context(pki.server.get(), pki.server_key.get());
    // A connector that checks both the chain against the given CA and the host name or address.
    const auto full = [&](X509* ca) {
        return must(TlsConnector::build(std::make_shared<FullVerifier>(roots_of(ca)), nullptr));
    };
    // A CaOnlyVerifier built around a FullVerifier. The cases show it accepts names and addresses
    // the certificate does not list but still rejects a chain from another CA.
    const auto ca_only = [&](X509* ca) {
        auto verifier = FullVerifier::build(roots_of(ca));
        return must(TlsConnector::build(std::make_shared<CaOnlyVerifier>(std::move(*verifier)), nullptr));
    };
    struct Case {
        const char* name;
        TlsConnector connector;
        std::string host;
        std::optional<std::string> failure;  // cause of the Tls error
        std::string sni;                     // what the server saw; empty: none
    };
    // An IP-address host gets no SNI, so sni is empty in those cases whatever the verifier
    // decides. A failure is expected only for a name or address mismatch under full, or for the
    // other CA under full or CA-only.
    const Case cases[] = {
        {"no verification", no_verify_connector(), "localhost", std::nullopt, "localhost"},
        {"no verification, unknown name", no_verify_connector(), "db.example", std::nullopt,
         "db.example"},
        {"full, DNS name", full(pki.ca.get()), "localhost", std::nullopt, "localhost"},
        {"full, IP address: no SNI", full(pki.ca.get()), "127.0.0.1", std::nullopt, ""},
        {"full, name not in certificate", full(pki.ca.get()), "db.example",
         "certificate verify failed: hostname mismatch", "db.example"},
        {"full, address not in certificate", full(pki.ca.get()), "127.0.0.2",
         "certificate verify failed: IP address mismatch", ""},
        {"full, other CA", full(pki.other_ca.get()), "localhost",
         "certificate verify failed: unable to get local issuer certificate", "localhost"},
        {"CA only, name not in certificate", ca_only(pki.ca.get()), "db.example", std::nullopt,
         "db.example"},
        {"CA only, address not in certificate", ca_only(pki.ca.get()), "127.0.0.2", std::nullopt, ""},
        {"CA only, other CA", ca_only(pki.other_ca.get()), "localhost",
         "certificate verify failed: unable to get local issuer certificate", "localhost"},
    };
    // Each case runs in both modes, since a handshake failure must end the connection in prefer as
    // well as in require.
    for (const Case& c : cases) {
        for (const SslMode mode : {SslMode::Prefer, SslMode::Require}) {
            SCOPED_TRACE(std::string(c.name) + (mode == SslMode::Prefer ? " (prefer)" : " (require)"));
            test::Loopback loopback;
            std::optional<std::string> sni;
            std::optional<WireResult<PgStream>> client;
            loopback.spawn([&]() -> awaitable<void> {
                // The server first speaks plain text on next_layer for the SSLRequest and its "S",
                // and only then starts the TLS handshake on the same socket.
                asio::ssl::stream<tcp::socket> tls(co_await loopback.accept(), context);
                co_await test::read_exactly(tls.next_layer(), 8);
                co_await test::write_text(tls.next_layer(), "S");
                // as_tuple turns a failed handshake into an error value, so the server still
                // records the SNI when the client rejects the certificate.
                auto [error] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                                             asio::as_tuple(test::use_awaitable));
                // SSL_get_servername returns null when the client sent no SNI; that case is stored
                // as an empty string to match the expected values.
                const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
                sni = name != nullptr ? name : "";
                // After a failed handshake nothing more is read; otherwise the server reads until
                // the client's shutdown.
                if (!error) {
                    co_await test::read_to_end(tls);
                }
            });
            loopback.spawn([&]() -> awaitable<void> {
                TlsTarget target(c.connector, c.host);
                auto result = co_await connect_tls(co_await loopback.connect(), mode,
                                                   SslNegotiation::Postgres, std::move(target), true);
                if (result) {
                    EXPECT_TRUE(co_await result->shutdown());
                }
                client.emplace(std::move(result));
            });
            loopback.run();
            ASSERT_TRUE(client.has_value());
            // Checked in every case, so SNI is shown to go out even when verification then fails.
            EXPECT_EQ(sni, c.sni);
            if (!c.failure) {
                ASSERT_TRUE(*client) << cause_of(client->error());
                EXPECT_TRUE((*client)->is_tls());
                // Every successful TLS result carries channel binding data.
                EXPECT_TRUE((*client)->channel_binding().has_value());
            } else {
                // A failed handshake never falls back to plain text.
                ASSERT_FALSE(*client);
                // The verification failure is a Tls error whose direct cause is the verifier's
                // text.
                EXPECT_EQ(client->error().kind(), ErrorKind::Tls);
                EXPECT_EQ(cause_of(client->error()), *c.failure);
            }
        }
    }
}

TEST(ConnectTlsScriptedTest, ServerClosingDuringTheHandshakeIsATlsError) {
    for (const SslMode mode : {SslMode::Prefer, SslMode::Require}) {
        SCOPED_TRACE(mode == SslMode::Prefer ? "prefer" : "require");
        test::Loopback loopback;
        std::optional<WireResult<PgStream>> client;
        loopback.spawn([&]() -> awaitable<void> {
            auto peer = co_await loopback.accept();
            co_await test::read_exactly(peer, 8);
            co_await test::write_text(peer, "S");
            // Closes right after answering "S", so the client's handshake meets end of stream.
            peer.close();
        });
        loopback.spawn([&]() -> awaitable<void> {
            TlsTarget target(no_verify_connector(), "localhost");
            client.emplace(co_await connect_tls(co_await loopback.connect(), mode,
                                                SslNegotiation::Postgres, std::move(target), true));
        });
        loopback.run();
        ASSERT_TRUE(client.has_value());
        ASSERT_FALSE(*client);
        EXPECT_EQ(client->error().kind(), ErrorKind::Tls);
        const auto chain = chain_of(client->error());
        // Exactly one cause below the error's own text: the handshake error wraps the
        // end-of-stream error.
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "error performing TLS handshake");
        EXPECT_EQ(chain[1], "tls handshake eof");
    }
}

// ---------------------------------------------------------------------------
// Negotiation with the real server of tests/with_cluster.sh: only the
// SSLRequest and the handshake, no start-up.

class ConnectTlsClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing port leaves the cluster tests to ZUN_NO_CLUSTER before the port is parsed.
        if (std::getenv("ZUN_TEST_PORT") == nullptr) ZUN_NO_CLUSTER();
        // std::stoi throws on text that is not a number, and the result is narrowed to the port
        // type.
        port_ = static_cast<unsigned short>(std::stoi(env("ZUN_TEST_PORT")));
    }

    // Unset variables read as empty strings.
    static std::string env(const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? value : "";
    }

    // Connects to `address`:port and negotiates.
    WireResult<PgStream> negotiate_tcp(const std::string& address, SslMode mode, TlsTarget target,
                                       bool has_hostname = true) {
        asio::io_context& io = io_;
        // restart() lets io_ run again after an earlier run() ran out of work, since each
        // negotiation calls run() on the same context.
        io.restart();
        std::optional<WireResult<PgStream>> result;
        asio::co_spawn(io, [&]() -> awaitable<void> {
            tcp::socket socket(io);
            // The address comes from the case, not from ZUN_TEST_HOST, so a test can reach the
            // server through an address its certificate does not list.
            co_await socket.async_connect({asio::ip::make_address(address), port_}, test::use_awaitable);
            auto negotiated = co_await connect_tls(std::move(socket), mode, SslNegotiation::Postgres,
                                                   std::move(target), has_hostname);
            if (negotiated) {
                // A successful stream is shut down before being kept, so the server side ends
                // cleanly.
                EXPECT_TRUE(co_await negotiated->shutdown());
            }
            result.emplace(std::move(negotiated));
        }, [](std::exception_ptr error) { if (error) std::rethrow_exception(error); });
        io.run();
        // Reached only if the coroutine finished without throwing, and on that path it always
        // emplaced.
        return std::move(*result);
    }

    WireResult<PgStream> negotiate_unix(SslMode mode, bool has_hostname) {
        asio::io_context& io = io_;
        io.restart();
        std::optional<WireResult<PgStream>> result;
        // The socket path joins ZUN_TEST_SOCKET_DIR with ".s.PGSQL." and the port, the PostgreSQL
        // socket file name.
        const std::string path = env("ZUN_TEST_SOCKET_DIR") + "/.s.PGSQL." + env("ZUN_TEST_PORT");
        asio::co_spawn(io, [&]() -> awaitable<void> {
            PgStream::UnixSocket socket(io);
            co_await socket.async_connect({path}, test::use_awaitable);
            // Without a host name the target's host is empty as well, matching has_hostname being
            // false.
            TlsTarget target(no_verify_connector(), has_hostname ? "localhost" : "");
            result.emplace(co_await connect_tls(std::move(socket), mode, SslNegotiation::Postgres,
                                                std::move(target), has_hostname));
        }, [](std::exception_ptr error) { if (error) std::rethrow_exception(error); });
        io.run();
        return std::move(*result);
    }

    // The streams handed out run on it, so it outlives them.
    asio::io_context io_;
    unsigned short port_ = 0;
};

TEST_F(ConnectTlsClusterTest, SslModesAndVerificationOverTcp) {
    const std::string host = env("ZUN_TEST_HOST");
    const std::string alt = env("ZUN_TEST_HOST_ALT");
    const std::string ca = env("ZUN_TEST_CA");
    const std::string other_ca = env("ZUN_TEST_OTHER_CA");
    struct Case {
        const char* name;
        SslMode mode;
        TlsVerify verify;
        std::optional<std::string> ca;
        bool client_cert;
        std::string address, tls_host;
        std::optional<std::string> failure;  // start of the Tls error's cause
        bool tls = true;
    };
    // alt is an address the server's certificate does not list, so only full verification rejects
    // it. For a failure, the cause is matched only as a prefix of the text given.
    const Case cases[] = {
        {"disable", SslMode::Disable, TlsVerify::None, std::nullopt, false, host, "localhost",
         std::nullopt, false},
        {"prefer", SslMode::Prefer, TlsVerify::None, std::nullopt, false, host, "localhost",
         std::nullopt},
        {"require", SslMode::Require, TlsVerify::None, std::nullopt, false, host, "localhost",
         std::nullopt},
        {"require with client certificate", SslMode::Require, TlsVerify::None, std::nullopt, true,
         host, "localhost", std::nullopt},
        {"verify-full, localhost", SslMode::Require, TlsVerify::Full, ca, false, host, "localhost",
         std::nullopt},
        {"verify-full, IP address", SslMode::Require, TlsVerify::Full, ca, false, host, host,
         std::nullopt},
        {"verify-full, other CA", SslMode::Require, TlsVerify::Full, other_ca, false, host,
         "localhost", "certificate verify failed: "},
        {"verify-ca, other CA", SslMode::Require, TlsVerify::CaOnly, other_ca, false, host,
         "localhost", "certificate verify failed: "},
        {"verify-full, address not in certificate", SslMode::Require, TlsVerify::Full, ca, false,
         alt, alt, "certificate verify failed: IP address mismatch"},
        {"verify-ca, address not in certificate", SslMode::Require, TlsVerify::CaOnly, ca, false,
         alt, alt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsConnectorOptions options;
        options.verify = c.verify;
        options.ca_cert_path = c.ca;
        if (c.client_cert) {
            options.client_cert_path = env("ZUN_TEST_CLIENT_CERT");
            options.client_key_path = env("ZUN_TEST_CLIENT_KEY");
        }
        // Builds the connector from options: verification level, CA path, and the client
        // certificate and key only when the case asks for them.
        auto connector = build_tls_connector(options);
        ASSERT_TRUE(connector) << connector.error();
        auto stream = negotiate_tcp(c.address, c.mode, TlsTarget(std::move(*connector), c.tls_host));
        if (c.failure) {
            ASSERT_FALSE(stream);
            EXPECT_EQ(stream.error().kind(), ErrorKind::Tls);
            // rfind(prefix, 0) is 0 only when the cause starts with the expected text, since the
            // detail after "certificate verify failed: " is not fixed for the other-CA cases.
            EXPECT_EQ(cause_of(stream.error()).rfind(*c.failure, 0), 0u) << cause_of(stream.error());
            continue;
        }
        ASSERT_TRUE(stream) << cause_of(stream.error());
        EXPECT_EQ(stream->is_tls(), c.tls);
        // Channel binding data is present exactly when the stream is TLS.
        if (c.tls) {
            ASSERT_TRUE(stream->channel_binding().has_value());
            EXPECT_EQ(stream->channel_binding()->size(), 32u);  // SHA-256-signed certificate
        } else {
            EXPECT_FALSE(stream->channel_binding().has_value());
        }
    }
}

TEST_F(ConnectTlsClusterTest, UnixSocketIsNeverTls) {
    // The server answers 'N' on its Unix socket.
    for (const bool has_hostname : {false, true}) {
        SCOPED_TRACE(has_hostname ? "with host name" : "without host name");
        // prefer falls back to plain text on the server's "N", with or without a host name.
        auto plain = negotiate_unix(SslMode::Prefer, has_hostname);
        ASSERT_TRUE(plain) << cause_of(plain.error());
        EXPECT_FALSE(plain->is_tls());
        EXPECT_FALSE(plain->channel_binding().has_value());

        // require turns the same "N" into a Tls error.
        auto refused = negotiate_unix(SslMode::Require, has_hostname);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::Tls);
        EXPECT_EQ(cause_of(refused.error()), "server does not support TLS");
    }
}

}  // namespace
}  // namespace zun::wire
