// Cancel requests: the exact bytes, the wait for the server to close, and the TLS negotiation on the cancel
// connection (against a scripted listener), the limit on a server that never
// answers, the failures that need no server, and a running statement cancelled on the real server over TCP, the
// Unix socket and TLS.

#include "support/cluster_env.hpp"
#include "support/connect_runtime.hpp"
#include "support/fake_server.hpp"

#include <chrono>
#include <thread>

#include "wire/channel/direct_write.hpp"
#include "wire/connect/cancel_query.hpp"
#include "wire/connect/cancel_token.hpp"
#include "wire/connect/connect.hpp"
#include "wire/errors/db_error.hpp"
#include "wire/errors/sql_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

namespace zun::wire {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::ConnectRuntime;
using test::FakeServer;
using test::LoopbackListener;
using test::cause_chain;
using test::first_cause;

CancelToken loopback_token(std::uint16_t port, SslMode mode) {
    CancelToken token;
    token.socket_settings =
        SocketSettings{ServerAddr::tcp(boost::asio::ip::make_address("127.0.0.1")), "127.0.0.1", port, 5s, {}, {}};
    token.ssl_mode = mode;
    token.process_id = 4711;
    token.secret_key = -2;
    return token;
}

// 16, 80877102, the process id, the secret key: big-endian.
const std::string kCancelBytes = "\0\0\0\x10\x04\xd2\x16\x2e\0\0\x12\x67\xff\xff\xff\xfe"s;
const std::string kSslRequestBytes = "\0\0\0\x08\x04\xd2\x16\x2f"s;

// The request's connection stays open until the server closes it: a pooler
// that still forwards the request must not see the client leave first.
// Whatever the server sends meanwhile is dropped.
TEST(CancelRequest, WritesTheRequestAndWaitsForTheServerToClose) {
    struct Case {
        const char* name;
        SslMode mode;
        bool ssl_request;
    };
    const Case cases[] = {
        {"disable writes it at once", SslMode::Disable, false},
        {"prefer goes on in plain text after 'N'", SslMode::Prefer, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectRuntime rt;
        LoopbackListener listener;
        auto pending = rt.spawn(loopback_token(listener.port(), c.mode).cancel_query(test::plain_connector()));
        FakeServer server = listener.accept();
        if (c.ssl_request) {
            server.expect(kSslRequestBytes);
            server.send("N");
        }
        server.expect(kCancelBytes);
        EXPECT_TRUE(server.quiet_for(300ms)) << "the client ended the connection first";
        EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
        server.send("unasked");
        server.shutdown_write();
        EXPECT_TRUE(server.expect_eof());
        ASSERT_EQ(pending.wait_for(test::kWatchdog), std::future_status::ready);
        auto sent = pending.get();
        EXPECT_TRUE(sent.has_value()) << cause_chain(sent.error());
    }
}

TEST(CancelRequest, RequireRefusesAServerWithoutTls) {
    ConnectRuntime rt;
    LoopbackListener listener;
    auto pending = rt.spawn(loopback_token(listener.port(), SslMode::Require).cancel_query(test::plain_connector()));
    FakeServer server = listener.accept();
    server.expect(kSslRequestBytes);
    server.send("N");
    // Nothing of the request may follow in plain text.
    EXPECT_TRUE(server.expect_eof());
    ASSERT_EQ(pending.wait_for(test::kWatchdog), std::future_status::ready);
    auto sent = pending.get();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), ErrorKind::Tls);
    EXPECT_EQ(first_cause(sent.error()), "server does not support TLS");
}

// A server that takes the connection and never answers the request for TLS
// (or the handshake), or that takes the request and never closes the
// connection, holds the request only up to connect_timeout; its socket is
// closed then.
TEST(CancelRequest, ConnectTimeoutBoundsTheWholeRequest) {
    struct Case {
        const char* name;
        SslMode mode;
        const std::string& last_bytes;
    };
    const Case cases[] = {
        {"no answer to the request for TLS", SslMode::Require, kSslRequestBytes},
        {"the request taken, the connection never closed", SslMode::Disable, kCancelBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectRuntime rt;
        LoopbackListener listener;
        CancelToken token = loopback_token(listener.port(), c.mode);
        token.socket_settings->connect_timeout = 200ms;
        auto pending = rt.spawn(token.cancel_query(test::plain_connector()));
        FakeServer server = listener.accept();
        server.expect(c.last_bytes);
        EXPECT_TRUE(server.expect_eof());
        ASSERT_EQ(pending.wait_for(test::kWatchdog), std::future_status::ready);
        auto sent = pending.get();
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().kind(), ErrorKind::Connect);
        EXPECT_EQ(first_cause(sent.error()), "cancel request timed out");
    }
}

// A request whose statement is never written (queued behind an open COPY,
// or on a connection whose peer stopped reading) waits for it to its limit;
// that wait wakes the thread a few dozen times, not once a millisecond.
TEST(CancelRequest, AWaitForAStatementNeverWrittenWakesRarely) {
    std::uint16_t closed_port = 0;
    {
        LoopbackListener listener;
        closed_port = listener.port();
    }
    CancelToken token = loopback_token(closed_port, SslMode::Disable);
    token.socket_settings->connect_timeout = 1s;
    token.writes = std::make_shared<const DirectWrite>();
    boost::asio::io_context io;
    bool ended = false;
    boost::asio::co_spawn(io, cancel_request_task(std::move(token), test::plain_connector(), 1),
                          [&ended](const std::exception_ptr&) { ended = true; });
    const auto start = std::chrono::steady_clock::now();
    const std::size_t handlers = io.run();
    EXPECT_TRUE(ended);
    // The whole limit was waited for.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_LT(handlers, 100u);
}

TEST(CancelRequest, FailuresBeforeAnythingIsSent) {
    ConnectRuntime rt;
    CancelToken unknown;
    auto no_settings = rt.run(unknown.cancel_query(test::plain_connector()));
    ASSERT_TRUE(no_settings);
    ASSERT_FALSE(*no_settings);
    EXPECT_EQ(no_settings->error().kind(), ErrorKind::Connect);
    EXPECT_EQ(first_cause(no_settings->error()), "unknown host");

    std::uint16_t closed_port = 0;
    {
        LoopbackListener listener;
        closed_port = listener.port();
    }
    auto server_down = rt.run(loopback_token(closed_port, SslMode::Disable).cancel_query(test::plain_connector()));
    ASSERT_TRUE(server_down);
    ASSERT_FALSE(*server_down);
    EXPECT_EQ(server_down->error().kind(), ErrorKind::Connect);

    // The detached task drops whatever happened.
    auto task = rt.run(
        []() -> boost::asio::awaitable<bool> {
            // A named token: g++ 12 destroys an aggregate temporary inside a
            // co_await expression twice.
            CancelToken unknown_server;
            co_await cancel_request_task(std::move(unknown_server), test::plain_connector());
            co_return true;
        }());
    EXPECT_EQ(task, true);
}

// ---- the real server ----------------------------------------------------

// Waits, through another connection, until `pid` runs a statement, so that
// the cancel cannot arrive before there is anything to cancel.
bool wait_until_active(ConnectRuntime& rt, const Client& watcher, std::int32_t pid) {
    const std::string sql =
        "SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(pid) + " AND query LIKE 'SELECT pg_sleep%'";
    // Polled with a pause rather than a fixed number of back-to-back queries:
    // on a loaded machine the statement can take a while to show up.
    for (int attempt = 0; attempt < 6000; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto rows = rt.query_column(watcher, sql);
        if (!rows) {
            ADD_FAILURE() << cause_chain(rows.error());
            return false;
        }
        if (rows->size() == 1 && rows->front() == "active") return true;
    }
    ADD_FAILURE() << "the statement never showed up as active";
    return false;
}

TEST(CancelCluster, CancelsARunningStatement) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    TlsConnectorOptions verify_full;
    verify_full.verify = TlsVerify::Full;
    verify_full.ca_cert_path = env.ca;
    auto full = build_tls_connector(verify_full);
    ASSERT_TRUE(full.has_value()) << full.error();

    Config watcher_config;
    watcher_config.add_host(env.host);
    watcher_config.port.push_back(env.port);
    watcher_config.dbname = env.db;
    watcher_config.user = env.user_trust;
    watcher_config.ssl_mode = SslMode::Disable;
    auto watcher = rt.connect(watcher_config, test::plain_connector());
    ASSERT_TRUE(watcher && *watcher);

    struct Case {
        const char* name;
        std::string host;
        SslMode mode;
        TlsConnector tls;
    };
    const Case cases[] = {
        {"TCP", env.host, SslMode::Disable, test::plain_connector()},
        {"Unix socket, prefer", env.socket_dir, SslMode::Prefer, test::plain_connector()},
        {"TLS, verify-full", env.host, SslMode::Require, *full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = watcher_config;
        config.host.clear();
        config.add_host(c.host);
        config.ssl_mode = c.mode;
        auto opened = rt.connect(config, c.tls);
        ASSERT_TRUE(opened && *opened) << (opened && !*opened ? cause_chain(opened->error()) : "");
        const Client& client = (*opened)->client;

        auto sleeping = rt.spawn(client.simple_query("SELECT pg_sleep(60)"));
        ASSERT_TRUE(wait_until_active(rt, (*watcher)->client, client.process_id()));
        auto sent = rt.run(client.cancel_token().cancel_query(c.tls));
        ASSERT_TRUE(sent);
        EXPECT_TRUE(sent->has_value()) << cause_chain(sent->error());

        ASSERT_EQ(sleeping.wait_for(test::kWatchdog), std::future_status::ready);
        auto result = sleeping.get();
        ASSERT_FALSE(result.has_value());
        ASSERT_NE(result.error().db_error(), nullptr) << cause_chain(result.error());
        EXPECT_EQ(result.error().db_error()->code().code(), "57014");
        // Only the statement ended: the connection goes on.
        EXPECT_FALSE(client.is_closed());
        auto after = rt.query_column(client, "SELECT 'still here'");
        ASSERT_TRUE(after.has_value()) << cause_chain(after.error());
        EXPECT_EQ(after->at(0), "still here");
    }
}

}  // namespace
}  // namespace zun::wire
