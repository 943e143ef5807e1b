// Opening connections: host-list checks, socket options, Unix socket paths,
// every authentication method and sslmode against the real test server,
// host fallback and the connect time limit, the read-only check, the
// transaction status the Client reports, and start-ups that a scripted fake
// server breaks in ways a real server will not.

#include "support/cluster_env.hpp"
#include "support/connect_runtime.hpp"
#include "support/fake_server.hpp"

#include "wire/connect/connect.hpp"
#include "wire/connect/connect_socket.hpp"
#include "wire/errors/db_error.hpp"
#include "wire/config/os_user.hpp"
#include "wire/errors/sql_state.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zun::wire {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::ClusterEnv;
using test::ConnectRuntime;
using test::FakeServer;
using test::LoopbackListener;
using test::Opened;
using test::cause_chain;
using test::first_cause;

// Builds a Config for one TCP host and the cluster's port; an empty host argument falls back to
// env.host. A std::nullopt password leaves the password unset.
Config tcp_config(const ClusterEnv& env, const std::string& user, std::optional<std::string> password,
                  SslMode ssl_mode = SslMode::Disable, const std::string& host = {}) {
    Config config;
    config.add_host(host.empty() ? env.host : host);
    config.port.push_back(env.port);
    config.dbname = env.db;
    config.user = user;
    config.password = std::move(password);
    config.ssl_mode = ssl_mode;
    return config;
}

// Keeps everything from tcp_config, including its single port, which picks the socket file, but
// replaces the host list with the cluster's socket directory.
Config unix_config(const ClusterEnv& env, const std::string& user, std::optional<std::string> password) {
    Config config = tcp_config(env, user, std::move(password));
    config.host = {Host::unix_socket(env.socket_dir)};
    return config;
}

// Empty paths leave the matching option unset. If the connector cannot be built, the failure is
// recorded and the process aborts, since there is nothing to return.
TlsConnector connector(TlsVerify verify, const std::string& ca = {}, const std::string& cert = {},
                       const std::string& key = {}) {
    TlsConnectorOptions options;
    options.verify = verify;
    if (!ca.empty()) options.ca_cert_path = ca;
    if (!cert.empty()) options.client_cert_path = cert;
    if (!key.empty()) options.client_key_path = key;
    auto built = build_tls_connector(options);
    if (!built) {
        ADD_FAILURE() << "TLS connector: " << built.error();
        std::abort();
    }
    return std::move(built).value();
}

// Connects and fails the test on error.
std::optional<Opened> open(ConnectRuntime& rt, Config config, TlsConnector tls = test::plain_connector()) {
    // An empty outer result passes through as nullopt without an added failure. The inner result
    // holds the connect outcome, and an error there fails the test with its whole cause chain.
    auto opened = rt.connect(std::move(config), std::move(tls));
    if (!opened) return std::nullopt;
    if (!*opened) {
        ADD_FAILURE() << "connect failed: " << cause_chain(opened->error());
        return std::nullopt;
    }
    return std::move(**opened);
}

// The error of a connect expected to fail.
std::optional<Error> refused(ConnectRuntime& rt, Config config, TlsConnector tls = test::plain_connector()) {
    // The mirror of open: a successful connect is the failure here, and the error is handed back
    // for inspection.
    auto opened = rt.connect(std::move(config), std::move(tls));
    if (!opened) return std::nullopt;
    if (*opened) {
        ADD_FAILURE() << "connect succeeded";
        return std::nullopt;
    }
    return std::move(*opened).error();
}

// Returns the one value of a single-row, single-column answer; any other row count or an error
// fails the test and gives nullopt.
std::optional<std::string> single_value(ConnectRuntime& rt, const Client& client, std::string_view sql) {
    auto values = rt.query_column(client, sql);
    if (!values) {
        ADD_FAILURE() << sql << ": " << cause_chain(values.error());
        return std::nullopt;
    }
    if (values->size() != 1) {
        ADD_FAILURE() << sql << ": " << values->size() << " rows";
        return std::nullopt;
    }
    return values->front();
}

// A loopback port nobody listens on: bound, then released.
std::uint16_t closed_port() {
    // The listener is closed when the function returns, so the port had a listener a moment ago
    // and now refuses connections.
    LoopbackListener listener;
    return listener.port();
}

// ---- without a server -------------------------------------------------

TEST(ConnectHostLists, AreCheckedBeforeAnyNetworkActivity) {
    struct Case {
        const char* name;
        std::vector<std::string> hosts;
        std::vector<std::string> hostaddrs;
        std::vector<std::uint16_t> ports;
        std::string cause;
    };
    // Each case is built so that any network step would fail differently. Matching these causes
    // with kind Config therefore shows that list lengths are checked first. Hosts and hostaddrs
    // must be equally many when both are given, and a port list whose length does not fit the
    // targets is refused.
    const Case cases[] = {
        {"nothing to connect to", {}, {}, {5432}, "both host and hostaddr are missing"},
        {"two hosts, three addresses", {"a", "b"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {},
         "number of hosts (2) is different from number of hostaddrs (3)"},
        {"three hosts, two ports", {"a", "b", "c"}, {}, {5432, 5433}, "invalid number of ports"},
        {"three addresses, two ports", {}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {5432, 5433},
         "invalid number of ports"},
    };
    ConnectRuntime rt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        for (const auto& host : c.hosts) config.add_host(host);
        for (const auto& addr : c.hostaddrs) config.hostaddr.push_back(boost::asio::ip::make_address(addr));
        config.port = c.ports;
        auto error = refused(rt, config);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ErrorKind::Config);
        EXPECT_EQ(first_cause(*error), c.cause);
    }
}

TEST(ConnectSocket, UnixSocketPath) {
    // The socket file is the directory, one '/', ".s.PGSQL." and the port; a trailing slash on the
    // directory is not doubled.
    EXPECT_EQ(unix_socket_path("/var/run/postgresql", 5433), "/var/run/postgresql/.s.PGSQL.5433");
    EXPECT_EQ(unix_socket_path("/tmp/", 5433), "/tmp/.s.PGSQL.5433");
    EXPECT_EQ(unix_socket_path("/tmp", 5432), "/tmp/.s.PGSQL.5432");
}

TEST(ConnectSocket, RefusesUnusableUnixPaths) {
    struct Case {
        const char* name;
        std::string directory;
        std::string cause;
    };
    // A NUL byte cannot appear in a socket path. 101 directory bytes plus "/.s.PGSQL.5432" make
    // 115, beyond the 108 bytes sun_path holds on Linux.
    const Case cases[] = {
        {"NUL byte", "/tmp/a\0b"s, "paths must not contain interior null bytes"},
        {"too long", "/" + std::string(100, 'd'), "path must be shorter than SUN_LEN"},
    };
    ConnectRuntime rt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both refusals come back as a present result holding a Connect error; the last two
        // arguments leave the TCP user timeout and keepalives unset.
        auto socket = rt.run(connect_socket(ServerAddr::unix_socket(c.directory), 5432, 1s, {}, {}));
        ASSERT_TRUE(socket);
        ASSERT_FALSE(*socket);
        EXPECT_EQ(socket->error().kind(), ErrorKind::Connect);
        EXPECT_EQ(first_cause(socket->error()), c.cause);
    }
}

TEST(ConnectSocket, ConversionsToSocketOptionUnits) {
    // tcp_user_timeout_millis truncates to whole milliseconds, so 1s plus 999999ns gives 1000, and
    // it saturates at the u32 maximum for 200 years. keepalive_seconds truncates 2500ms to 2 and
    // saturates at the i32 maximum for 100 years.
    EXPECT_EQ(tcp_user_timeout_millis(1500ms), 1500u);
    EXPECT_EQ(tcp_user_timeout_millis(1s + 999999ns), 1000u);
    EXPECT_EQ(tcp_user_timeout_millis(std::chrono::hours(24 * 365 * 200)), 4294967295u);
    EXPECT_EQ(keepalive_seconds(7200s), 7200);
    EXPECT_EQ(keepalive_seconds(2500ms), 2);
    EXPECT_EQ(keepalive_seconds(std::chrono::hours(24 * 365 * 100)), 2147483647);
}

// Reads one int-sized option; if getsockopt fails, the EXPECT records it and -1 comes back.
int socket_option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

TEST(ConnectSocket, SetsTcpOptionsAsConfigured) {
    KeepaliveSettings full;
    full.idle = 30s;
    full.interval = 5s;
    full.retries = 4;
    struct Case {
        const char* name;
        std::optional<std::chrono::nanoseconds> user_timeout;
        std::optional<KeepaliveSettings> keepalive;
        int keepalive_flag, idle, interval, count, user_timeout_ms;  // -1: system default, untouched
    };
    // A default KeepaliveSettings turns SO_KEEPALIVE on with a 7200 s idle and leaves interval and
    // count alone. An empty keepalive optional turns keepalives off and touches none of the three.
    // TCP_USER_TIMEOUT reads 0 whenever none is configured.
    const Case cases[] = {
        {"defaults", {}, KeepaliveSettings{}, 1, 7200, -1, -1, 0},
        {"everything", 1500ms, full, 1, 30, 5, 4, 1500},
        {"keepalives off", {}, {}, 0, -1, -1, -1, 0},
    };
    ConnectRuntime rt;
    LoopbackListener listener;
    // What an untouched socket has, to tell "left alone" from "set".
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    const int default_idle = socket_option(probe, IPPROTO_TCP, TCP_KEEPIDLE);
    const int default_interval = socket_option(probe, IPPROTO_TCP, TCP_KEEPINTVL);
    const int default_count = socket_option(probe, IPPROTO_TCP, TCP_KEEPCNT);
    ::close(probe);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = rt.run(connect_socket(ServerAddr::tcp(boost::asio::ip::make_address("127.0.0.1")),
                                            listener.port(), 5s, c.user_timeout, c.keepalive));
        ASSERT_TRUE(socket && *socket) << (socket && !*socket ? cause_chain(socket->error()) : "");
        // Accepting lets the connect complete; the FakeServer end closes at the end of the
        // iteration.
        FakeServer accepted = listener.accept();
        // For a TCP target the PgStream variant holds a TcpSocket, whose descriptor getsockopt
        // reads directly.
        const int fd = std::get<PgStream::TcpSocket>(**socket).native_handle();
        // TCP_NODELAY is expected in every case.
        EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepalive_flag);
        EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle < 0 ? default_idle : c.idle);
        EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval < 0 ? default_interval : c.interval);
        EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count < 0 ? default_count : c.count);
        EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms);
        // The connected descriptor must not leak into child processes after an exec.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
}

// A loopback listener whose accept queue is full: further connection
// attempts get no answer at all, as from a host that drops packets.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        // Binding to port 0 lets the kernel choose a port; getsockname writes the chosen one back
        // into addr, which the fillers then connect to.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            ADD_FAILURE() << "silent listener: " << std::strerror(errno);
        }
        port_ = ntohs(addr.sin_port);
        // With a backlog of 0 the queue holds one connection; the kernel
        // drops the SYNs of every later one while it stays full.
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, so that a connect the full queue leaves unanswered returns at once
            // instead of stalling the constructor. The fillers stay open to keep the queue full
            // until the destructor runs.
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(filler);
        }
    }
    // Closing the fillers before the listener releases the queued and pending attempts.
    ~SilentListener() {
        for (int fd : fillers_) ::close(fd);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

TEST(ConnectSocket, ConnectTimeLimit) {
    ConnectRuntime rt;
    SilentListener silent;
    // With every SYN dropped, only the 300 ms limit can end the attempt.
    auto socket = rt.run(
        connect_socket(ServerAddr::tcp(boost::asio::ip::make_address("127.0.0.1")), silent.port(), 300ms, {}, {}));
    ASSERT_TRUE(socket);
    ASSERT_FALSE(*socket);
    EXPECT_EQ(socket->error().kind(), ErrorKind::Connect);
    ASSERT_NE(socket->error().cause(), nullptr);
    EXPECT_EQ(first_cause(socket->error()), "connection timed out");
    // The static_cast takes the cause to be an IoError; its category, not only its text, must say
    // TimedOut.
    EXPECT_EQ(static_cast<const IoError*>(socket->error().cause())->category(), IoErrorCategory::TimedOut);
}

TEST(ConnectSocket, RefusedConnectionCarriesTheSystemError) {
    ConnectRuntime rt;
    auto socket = rt.run(
        connect_socket(ServerAddr::tcp(boost::asio::ip::make_address("127.0.0.1")), closed_port(), {}, {}, {}));
    ASSERT_TRUE(socket);
    ASSERT_FALSE(*socket);
    EXPECT_EQ(socket->error().kind(), ErrorKind::Connect);
    // The cause text is the os_error_text form, number included.
    EXPECT_EQ(first_cause(socket->error()), "Connection refused (os error 111)");
}

TEST(OsUser, NamesTheEffectiveUser) {
    // os_user_name must succeed and return a non-empty name for the account running the tests.
    auto name = os_user_name();
    ASSERT_TRUE(name.has_value()) << name.error().message();
    EXPECT_FALSE(name->empty());
}

// ---- scripted fake server -----------------------------------------------

// Reads the StartupMessage (no type byte) and checks its protocol version.
void read_startup(FakeServer& server) {
    // The 8 header bytes are a 4-byte big-endian length that counts itself, then the 4-byte
    // protocol version; the parameters follow.
    const std::string header = server.read_exact(8);
    ASSERT_EQ(header.size(), 8u);
    const auto* p = reinterpret_cast<const unsigned char*>(header.data());
    // Bytes 00 00 00 54 give 84. p[0] is widened to 32 bits before the 24-bit shift so that a high
    // byte cannot reach an int's sign bit.
    const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    EXPECT_EQ(header.substr(4), "\0\x03\0\0"s);
    // The length covers the header too, so length - 8 bytes of parameters remain to be drained.
    server.read_exact(length - 8);
}

// Builds an 'R' message from the 32-bit request code plus any extra payload; code 0 is the success
// answer and code 5 asks for an MD5 password with a 4-byte salt.
std::string auth(std::int32_t code, std::string_view rest = {}) {
    std::string body;
    test::put_i32(body, code);
    body += rest;
    return test::message('R', body);
}

TEST(ConnectFakeServer, BrokenStartups) {
    struct Case {
        const char* name;
        std::string script;  // sent after the StartupMessage, then the socket is closed
        ErrorKind kind;
        std::string cause;
    };
    // Eight body bytes: two 4-byte integers. The "closed inside a message" case sends only the
    // first 7 bytes of the message, which are the tag, the length and two body bytes.
    const std::string key_data = test::message('K', "\0\0\0\x01\0\0\0\x02"s);
    // Each script breaks start-up at a different point. A close between messages gives Closed. A
    // close inside a message or a malformed frame gives Io, as in a length of 2147483647 or one
    // below the 4 the length field itself takes. An ErrorResponse gives Db with its severity in
    // the text.
    const Case cases[] = {
        {"closed before any answer", "", ErrorKind::Closed, "<none>"},
        {"unknown authentication request", auth(99), ErrorKind::Io, "unknown authentication tag `99`"},
        {"truncated md5 salt", auth(5, "\x01\x02"), ErrorKind::Io, "failed to fill whole buffer"},
        {"closed inside a message", auth(0) + key_data.substr(0, 7), ErrorKind::Io, "bytes remaining on stream"},
        {"huge length", "R\x7f\xff\xff\xff\0\0\0\0"s, ErrorKind::Io,
         "invalid message length: 2147483647 bytes claimed by a 'R' message"},
        {"length below 4", "R\0\0\0\x03"s, ErrorKind::Io, "invalid message length: header length < 4"},
        {"unknown message type", test::message('?', ""), ErrorKind::Io, "unknown message tag `?`"},
        {"closed before ReadyForQuery", auth(0) + key_data, ErrorKind::Closed, "<none>"},
        {"server error during start-up", test::be::error_response("57P03", "the database system is starting up"),
         ErrorKind::Db, "ERROR: the database system is starting up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectRuntime rt;
        LoopbackListener listener;
        Config config;
        config.add_host("127.0.0.1");
        config.port.push_back(listener.port());
        config.user = "alice";
        config.ssl_mode = SslMode::Disable;
        // spawn returns a future, so the connect proceeds on the runtime while this thread plays
        // the server.
        auto pending = rt.spawn(connect(config, test::plain_connector(), rt.blocking()));
        {
            // The inner scope destroys the FakeServer right after the script, and that close is
            // what ends start-up in the cases that would otherwise wait for more.
            FakeServer server = listener.accept();
            read_startup(server);
            server.send(c.script);
        }
        // kWatchdog bounds the wait, so a connect that never finishes fails the test instead of
        // hanging it.
        ASSERT_EQ(pending.wait_for(test::kWatchdog), std::future_status::ready);
        auto result = pending.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.kind) << cause_chain(result.error());
        EXPECT_EQ(first_cause(result.error()), c.cause);
    }
}

TEST(ConnectFakeServer, TheTimeLimitBoundsTheWholeSetUp) {
    // The server accepts the connection, answers up to a point and then
    // goes silent, keeping the socket open.
    struct Case {
        const char* name;
        SslMode mode;
        void (*serve)(FakeServer&);
    };
    // The server stops after a different step in each case: after reading the 8-byte SSLRequest
    // that prefer sends, after the StartupMessage, or after the password message ('p') that
    // answers the MD5 request.
    const Case cases[] = {
        {"silent after the SSLRequest", SslMode::Prefer, [](FakeServer& s) { s.read_exact(8); }},
        {"silent after the StartupMessage", SslMode::Disable, [](FakeServer& s) { read_startup(s); }},
        {"silent after the password", SslMode::Disable,
         [](FakeServer& s) {
             read_startup(s);
             s.send(auth(5, "salt"));
             EXPECT_EQ(s.read_message().first, 'p');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectRuntime rt;
        LoopbackListener listener;
        Config config;
        config.add_host("127.0.0.1");
        config.port.push_back(listener.port());
        config.user = "alice";
        config.password = "secret";
        config.ssl_mode = c.mode;
        // The 300 ms cover everything up to ReadyForQuery, not only the TCP connect.
        config.connect_timeout = 300ms;
        auto pending = rt.spawn(connect(config, test::plain_connector(), rt.blocking()));
        // server stays alive through the wait, so the socket remains open and only the time limit
        // can end the attempt.
        FakeServer server = listener.accept();
        c.serve(server);
        ASSERT_EQ(pending.wait_for(test::kWatchdog), std::future_status::ready);
        auto result = pending.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ErrorKind::Connect) << cause_chain(result.error());
        EXPECT_EQ(first_cause(result.error()), "connection timed out");
        // The abandoned attempt's socket is closed.
        EXPECT_TRUE(server.expect_eof());
    }
}

TEST(ConnectFakeServer, ReadOnlyCheckAnswersThatAreNotARow) {
    struct Case {
        const char* name;
        std::string answer;  // to "SHOW transaction_read_only", then the socket is closed
        ErrorKind kind;
    };
    // A close gives Closed, an ErrorResponse gives Db, and an answer that is not a described
    // one-column row gives UnexpectedMessage or Parse.
    const Case cases[] = {
        {"closed", "", ErrorKind::Closed},
        {"no row", test::be::row_description({"transaction_read_only"}) + test::be::command_complete("SHOW") +
                       test::be::ready_for_query('I'),
         ErrorKind::UnexpectedMessage},
        {"error", test::be::error_response("XX000", "no"), ErrorKind::Db},
        {"row without description", test::be::data_row({"off"}), ErrorKind::UnexpectedMessage},
        {"row of the wrong width", test::be::row_description({"a", "b"}) + test::be::data_row({"off"}),
         ErrorKind::Parse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectRuntime rt;
        LoopbackListener listener;
        Config config;
        config.add_host("127.0.0.1");
        config.port.push_back(listener.port());
        config.user = "alice";
        config.ssl_mode = SslMode::Disable;
        // ReadWrite makes connect send "SHOW transaction_read_only" after ReadyForQuery and wait
        // for its answer before it finishes.
        config.target_session_attrs = TargetSessionAttrs::ReadWrite;
        auto pending = rt.spawn(connect(config, test::plain_connector(), rt.blocking()));
        {
            FakeServer server = listener.accept();
            read_startup(server);
            server.send(auth(0) + test::be::ready_for_query('I'));
            auto [tag, body] = server.read_message();
            EXPECT_EQ(tag, 'Q');
            // A simple Query body is the SQL text followed by its terminating NUL.
            EXPECT_EQ(body, "SHOW transaction_read_only\0"s);
            server.send(c.answer);
        }
        ASSERT_EQ(pending.wait_for(test::kWatchdog), std::future_status::ready);
        auto result = pending.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.kind) << cause_chain(result.error());
    }
}

TEST(ConnectFakeServer, HandsTheStreamOverWithWhatItHasRead) {
    ConnectRuntime rt;
    LoopbackListener listener;
    Config config;
    config.add_host("127.0.0.1");
    config.port.push_back(listener.port());
    config.user = "alice";
    config.ssl_mode = SslMode::Disable;
    auto pending = rt.spawn(connect(config, test::plain_connector(), rt.blocking()));
    FakeServer server = listener.accept();
    read_startup(server);
    // One write that ends inside a message: start-up reads past its last
    // message, and the connection must go on from those bytes.
    const std::string parameter = test::be::parameter_status("application_name", "later");
    // The key data body carries 7 and 9, read back as process_id and secret_key. Only the first 3
    // bytes of the ParameterStatus follow the ReadyForQuery, so the stream is handed over with a
    // partial message already buffered.
    server.send(auth(0) + test::message('K', "\0\0\0\x07\0\0\0\x09"s) + test::be::notice_response("kept") +
                test::be::ready_for_query('T') + parameter.substr(0, 3));
    ASSERT_EQ(pending.wait_for(test::kWatchdog), std::future_status::ready);
    auto result = pending.get();
    ASSERT_TRUE(result.has_value()) << cause_chain(result.error());
    EXPECT_EQ(result->client.process_id(), 7);
    EXPECT_EQ(result->client.secret_key(), 9);
    Opened opened = rt.start(std::move(result).value());
    // Whatever the start-up ReadyForQuery said, a new connection is idle.
    EXPECT_EQ(opened.client.ready_status(), 'I');

    // The rest of the ParameterStatus arrives only with the query's answer, so the connection must
    // join it to the 3 saved bytes to frame it correctly.
    auto values = rt.spawn(opened.client.simple_query("SELECT 'early'"));
    auto [tag, body] = server.read_message();
    EXPECT_EQ(tag, 'Q');
    EXPECT_EQ(body, "SELECT 'early'\0"s);
    server.send(parameter.substr(3) + test::be::row_description({"v"}) + test::be::data_row({"early"}) +
                test::be::command_complete("SELECT 1") + test::be::ready_for_query('I'));
    ASSERT_EQ(values.wait_for(test::kWatchdog), std::future_status::ready);
    auto messages = values.get();
    ASSERT_TRUE(messages.has_value()) << cause_chain(messages.error());
    // The answer holds three messages, with the row second.
    ASSERT_EQ(messages->size(), 3u);
    ASSERT_NE((*messages)[1].as_row(), nullptr);
    EXPECT_EQ((*messages)[1].as_row()->try_get(0).value(), "early");
    // The connection is still open after handling the split message.
    EXPECT_FALSE(opened.client.is_closed());
}

// ---- the real server ----------------------------------------------------

TEST(ConnectCluster, EveryPasswordMethodOverTcpAndUnixSocket) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    struct Case {
        std::string user;
        bool password;
    };
    // Only the first role connects without a password; the others each need env.password.
    const Case cases[] = {
        {env.user_trust, false},
        {env.user_password, true},
        {env.user_md5, true},
        {env.user_scram, true},
    };
    for (const Case& c : cases) {
        for (const bool unix_socket : {false, true}) {
            SCOPED_TRACE(c.user + (unix_socket ? " over the Unix socket" : " over TCP"));
            const std::optional<std::string> password =
                c.password ? std::optional<std::string>(env.password) : std::nullopt;
            auto opened = open(rt, unix_socket ? unix_config(env, c.user, password)
                                               : tcp_config(env, c.user, password));
            ASSERT_TRUE(opened);
            // current_user shows which role got in, and the server's own pid must equal the
            // process id the client read at start-up.
            EXPECT_EQ(single_value(rt, opened->client, "SELECT current_user"), c.user);
            EXPECT_NE(opened->client.process_id(), 0);
            EXPECT_EQ(single_value(rt, opened->client, "SELECT pg_backend_pid()::text"),
                      std::to_string(opened->client.process_id()));
        }
    }
}

TEST(ConnectCluster, AuthenticationFailures) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    struct Case {
        const char* name;
        Config config;
        ErrorKind kind;
        std::string sqlstate;  // for kind Db
        std::string cause;
    };
    // A missing password fails on the client side with kind Config and no SQLSTATE. The two roles
    // tied to TLS use are refused with 28000, and their text is not compared.
    const Case cases[] = {
        {"wrong cleartext password", tcp_config(env, env.user_password, "wrong"), ErrorKind::Db, "28P01",
         "FATAL: password authentication failed for user \"" + env.user_password + "\""},
        {"wrong md5 password", tcp_config(env, env.user_md5, "wrong"), ErrorKind::Db, "28P01",
         "FATAL: password authentication failed for user \"" + env.user_md5 + "\""},
        {"wrong scram password", unix_config(env, env.user_scram, "wrong"), ErrorKind::Db, "28P01",
         "FATAL: password authentication failed for user \"" + env.user_scram + "\""},
        {"no password", tcp_config(env, env.user_scram, std::nullopt), ErrorKind::Config, "", "password missing"},
        {"TLS-only role without TLS", tcp_config(env, env.user_ssl, env.password), ErrorKind::Db, "28000", ""},
        {"plain-only role over TLS", tcp_config(env, env.user_nossl, env.password, SslMode::Require), ErrorKind::Db,
         "28000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = refused(rt, c.config);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind) << cause_chain(*error);
        // An empty sqlstate or cause skips that check.
        if (!c.sqlstate.empty()) {
            ASSERT_NE(error->db_error(), nullptr);
            EXPECT_EQ(error->db_error()->code().code(), c.sqlstate);
        }
        if (!c.cause.empty()) {
            EXPECT_EQ(first_cause(*error), c.cause);
        }
    }
}

TEST(ConnectCluster, SslModesAndCertificateChecks) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    struct Case {
        const char* name;
        SslMode mode;
        TlsVerify verify;
        std::string ca;
        std::string host;
        bool connects;
        bool tls;  // when it connects
    };
    // CaOnly checks the chain but not the name, so host_alt passes with the right CA, while Full
    // checks both. Every refused case must fail with kind Tls.
    const Case cases[] = {
        {"disable", SslMode::Disable, TlsVerify::None, "", env.host, true, false},
        {"prefer", SslMode::Prefer, TlsVerify::None, "", env.host, true, true},
        {"require, unverified", SslMode::Require, TlsVerify::None, "", env.host_alt, true, true},
        {"verify-ca, right CA, other name", SslMode::Require, TlsVerify::CaOnly, env.ca, env.host_alt, true, true},
        {"verify-ca, other CA", SslMode::Require, TlsVerify::CaOnly, env.other_ca, env.host, false, false},
        {"verify-full, right CA and name", SslMode::Require, TlsVerify::Full, env.ca, env.host, true, true},
        {"verify-full, name not in the certificate", SslMode::Require, TlsVerify::Full, env.ca, env.host_alt, false,
         false},
        {"verify-full, other CA", SslMode::Require, TlsVerify::Full, env.other_ca, env.host, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = tcp_config(env, env.user_scram, env.password, c.mode, c.host);
        auto tls = connector(c.verify, c.ca);
        if (!c.connects) {
            auto error = refused(rt, config, tls);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), ErrorKind::Tls) << cause_chain(*error);
            continue;
        }
        auto opened = open(rt, config, tls);
        ASSERT_TRUE(opened);
        // pg_stat_ssl for this backend shows whether the session is actually encrypted; prefer
        // ends up encrypted against this server.
        EXPECT_EQ(single_value(rt, opened->client, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"),
                  c.tls ? "true" : "false");
    }
}

TEST(ConnectCluster, ChannelBindingRequiresTls) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    // Only SCRAM-SHA-256-PLUS satisfies "require", and the server offers it
    // only over TLS.
    Config over_tls = tcp_config(env, env.user_scram, env.password, SslMode::Require);
    over_tls.channel_binding = ChannelBinding::Require;
    auto opened = open(rt, over_tls);
    ASSERT_TRUE(opened);
    EXPECT_EQ(single_value(rt, opened->client, "SELECT current_user"), env.user_scram);

    Config plain = tcp_config(env, env.user_scram, env.password, SslMode::Disable);
    plain.channel_binding = ChannelBinding::Require;
    // Without TLS the same role and password are refused on the client side, with kind
    // Authentication.
    auto error = refused(rt, plain);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ErrorKind::Authentication);
    EXPECT_EQ(first_cause(*error), "server did not use channel binding");
}

TEST(ConnectCluster, ClientCertificate) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    // The client certificate and key go in the connector, not the Config, and the role needs no
    // password.
    auto opened = open(rt, tcp_config(env, env.user_cert, std::nullopt, SslMode::Require),
                       connector(TlsVerify::Full, env.ca, env.client_cert, env.client_key));
    ASSERT_TRUE(opened);
    EXPECT_EQ(single_value(rt, opened->client, "SELECT current_user"), env.user_cert);

    // A certificate from a CA the server does not trust is refused during
    // the handshake (TLS 1.2) or right after it, on the first read (TLS 1.3).
    auto error = refused(rt, tcp_config(env, env.user_cert, std::nullopt, SslMode::Require),
                         connector(TlsVerify::Full, env.ca, env.other_client_cert, env.other_client_key));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->kind() == ErrorKind::Tls || error->kind() == ErrorKind::Io) << cause_chain(*error);

    // Without one, the cert-only role has no way in.
    error = refused(rt, tcp_config(env, env.user_cert, std::nullopt, SslMode::Require),
                    connector(TlsVerify::Full, env.ca));
    ASSERT_TRUE(error);
    // With no client certificate the TLS handshake completes and the server refuses the role, so
    // the kind is Db.
    EXPECT_EQ(error->kind(), ErrorKind::Db) << cause_chain(*error);
}

TEST(ConnectCluster, RecordsHowTheServerWasReached) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    Config tcp = tcp_config(env, env.user_trust, std::nullopt);
    // Both timeouts must come back unchanged in the recorded socket settings.
    tcp.connect_timeout = 5s;
    tcp.tcp_user_timeout = 1500ms;
    auto over_tcp = open(rt, tcp);
    ASSERT_TRUE(over_tcp);
    const auto& settings = over_tcp->client.socket_settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->addr, ServerAddr::tcp(boost::asio::ip::make_address(env.host)));
    EXPECT_EQ(settings->hostname, env.host);
    EXPECT_EQ(settings->port, env.port);
    EXPECT_EQ(settings->connect_timeout, std::chrono::nanoseconds(5s));
    EXPECT_EQ(settings->tcp_user_timeout, std::chrono::nanoseconds(1500ms));
    // keepalives stay on by default, so the recorded settings are the default KeepaliveSettings.
    EXPECT_EQ(settings->keepalive, KeepaliveSettings{});

    Config unix_socket = unix_config(env, env.user_trust, std::nullopt);
    unix_socket.keepalives = false;
    auto over_unix = open(rt, unix_socket);
    ASSERT_TRUE(over_unix);
    const auto& unix_settings = over_unix->client.socket_settings();
    ASSERT_TRUE(unix_settings);
    EXPECT_EQ(unix_settings->addr, ServerAddr::unix_socket(env.socket_dir));
    // A socket directory has no host name, and with keepalives off nothing is recorded for them.
    EXPECT_FALSE(unix_settings->hostname.has_value());
    EXPECT_FALSE(unix_settings->keepalive.has_value());
}

TEST(ConnectCluster, HostaddrSkipsTheLookupAndNamesTheTlsHost) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    // "db1.invalid" resolves nowhere: only the address can have been used.
    Config config = tcp_config(env, env.user_trust, std::nullopt, SslMode::Disable, "db1.invalid");
    // The address pairs with the host by position: the connection goes to the address, while the
    // host name is kept in the settings.
    config.hostaddr.push_back(boost::asio::ip::make_address(env.host));
    auto opened = open(rt, config);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->client.socket_settings());
    EXPECT_EQ(opened->client.socket_settings()->hostname, "db1.invalid");
    EXPECT_EQ(opened->client.socket_settings()->addr, ServerAddr::tcp(boost::asio::ip::make_address(env.host)));
}

TEST(ConnectCluster, ResolvesNamesOnTheBlockingPool) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    // localhost may also give ::1, where the server does not listen: the
    // next address is tried.
    auto opened = open(rt, tcp_config(env, env.user_trust, std::nullopt, SslMode::Disable, "localhost"));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->client.socket_settings());
    EXPECT_EQ(opened->client.socket_settings()->addr, ServerAddr::tcp(boost::asio::ip::make_address(env.host)));
}

// Read as a C string, each of these texts would name an address or a name
// that resolves: a NUL byte fails its host like any other connect failure.
TEST(ConnectCluster, TargetTextsHoldingANulByteFailTheirHost) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    const std::string texts[] = {
        env.host + "\0.db.example.com"s,
        env.host + "\0"s,
        "::1\0.db.example.com"s,
        "local\0host"s,
    };
    // Each text is refused for the NUL byte before it is used, with kind Connect.
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        auto error = refused(rt, tcp_config(env, env.user_trust, std::nullopt, SslMode::Disable, text));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ErrorKind::Connect) << cause_chain(*error);
        EXPECT_EQ(first_cause(*error), "host name contains an unexpected NUL byte");

        // The next host is tried.
        Config config = tcp_config(env, env.user_trust, std::nullopt, SslMode::Disable, text);
        // A second host after the bad one is reached, so the NUL failure falls through like a
        // refused connection; the single port entry serves both hosts.
        config.add_host(env.host);
        auto opened = open(rt, config);
        ASSERT_TRUE(opened);
        EXPECT_EQ(single_value(rt, opened->client, "SELECT 1::text"), "1");
    }
}

TEST(ConnectCluster, FallsBackToTheNextHost) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    SilentListener silent;
    struct Case {
        const char* name;
        std::uint16_t first_port;
    };
    const Case cases[] = {
        {"after a refused connection", closed_port()},
        {"after the connect time limit", silent.port()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = tcp_config(env, env.user_trust, std::nullopt);
        config.add_host(env.host);
        // Ports pair with hosts by position, so the first attempt goes to the bad port and the
        // second to the server.
        config.port = {c.first_port, env.port};
        // The limit holds for each host, the one that answers too: it must
        // leave a loaded machine time to log in.
        config.connect_timeout = 2s;
        auto opened = open(rt, config);
        ASSERT_TRUE(opened);
        // The recorded port shows which host answered.
        EXPECT_EQ(opened->client.socket_settings()->port, env.port);
    }

    // When every host fails, the last one's error is returned.
    Config config = tcp_config(env, env.user_trust, std::nullopt);
    config.add_host(env.host);
    // The first host reaches the server but is refused for the unknown role, and the second is
    // refused at TCP; the error returned is the second one's.
    config.port = {env.port, closed_port()};
    config.user = "no_such_role";
    auto error = refused(rt, config);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ErrorKind::Connect) << cause_chain(*error);
    EXPECT_EQ(first_cause(*error), "Connection refused (os error 111)");
}

TEST(ConnectCluster, TargetSessionAttrs) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    struct Case {
        const char* name;
        TargetSessionAttrs attrs;
        bool read_only_server;
        std::string refusal;  // empty: connects
    };
    const Case cases[] = {
        {"read-write on a writable server", TargetSessionAttrs::ReadWrite, false, ""},
        {"read-only on a writable server", TargetSessionAttrs::ReadOnly, false, "database is not read only"},
        {"read-write on a read-only server", TargetSessionAttrs::ReadWrite, true, "database does not allow writes"},
        {"read-only on a read-only server", TargetSessionAttrs::ReadOnly, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = tcp_config(env, env.user_trust, std::nullopt);
        config.target_session_attrs = c.attrs;
        // The options string is sent at start-up and turns default_transaction_read_only on for
        // this session, which the read-only check then sees.
        if (c.read_only_server) config.options = "-c default_transaction_read_only=on";
        if (!c.refusal.empty()) {
            auto error = refused(rt, config);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), ErrorKind::Connect);
            EXPECT_EQ(first_cause(*error), c.refusal);
            continue;
        }
        // The check's whole answer was consumed: the first real query gets
        // its own.
        auto opened = open(rt, config);
        ASSERT_TRUE(opened);
        EXPECT_EQ(single_value(rt, opened->client, "SELECT 'mine'"), "mine");
        // The read-only check's answer left no trailing ReadyForQuery behind, so the status after
        // the next query is idle.
        EXPECT_EQ(opened->client.ready_status(), 'I');
    }
}

TEST(ConnectCluster, TransactionStatusFollowsEachAnswer) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    auto opened = open(rt, tcp_config(env, env.user_trust, std::nullopt));
    ASSERT_TRUE(opened);
    const Client& client = opened->client;
    EXPECT_EQ(client.ready_status(), 'I');
    struct Step {
        const char* sql;
        bool fails;
        char status;
    };
    // BEGIN enters 'T', a failing statement moves to 'E', the next statement also fails there, and
    // only ROLLBACK returns to 'I'.
    const Step steps[] = {
        {"BEGIN", false, 'T'},
        {"SELECT 1", false, 'T'},
        {"SELECT 1/0", true, 'E'},
        {"SELECT 1", true, 'E'},
        {"ROLLBACK", false, 'I'},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.sql);
        auto done = rt.run(client.batch_execute(step.sql));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->has_value(), !step.fails);
        // A failed statement returns at its ErrorResponse, maybe before the
        // ReadyForQuery behind it has been read; the answer to an empty
        // query (accepted even in a failed transaction) comes after it.
        auto barrier = rt.run(client.batch_execute(""));
        ASSERT_TRUE(barrier && *barrier);
        EXPECT_EQ(client.ready_status(), step.status);
    }
    EXPECT_FALSE(client.is_closed());
}

TEST(ConnectCluster, BatchExecuteRunsEveryStatement) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    auto opened = open(rt, unix_config(env, env.user_trust, std::nullopt));
    ASSERT_TRUE(opened);
    // The three statements go in one batch_execute call, and the sum of 1, 2 and 3 must show all
    // of them ran.
    auto done = rt.run(opened->client.batch_execute(
        "CREATE TEMP TABLE batch_t (x int); INSERT INTO batch_t VALUES (1), (2); INSERT INTO batch_t VALUES (3)"));
    ASSERT_TRUE(done && *done) << (done ? cause_chain(done->error()) : "");
    EXPECT_EQ(single_value(rt, opened->client, "SELECT sum(x)::text FROM batch_t"), "6");

    // A failing statement stops the rest of the batch.
    done = rt.run(opened->client.batch_execute("INSERT INTO batch_t VALUES (4); SELECT 1/0; INSERT INTO batch_t VALUES (5)"));
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    ASSERT_NE(done->error().db_error(), nullptr);
    EXPECT_EQ(done->error().db_error()->code().code(), "22012");
    // The sum stays 6: the statements of one simple query run as one implicit transaction, so the
    // failure also undoes the insert of 4 before it.
    EXPECT_EQ(single_value(rt, opened->client, "SELECT sum(x)::text FROM batch_t"), "6");
}

TEST(ConnectCluster, CopyInThroughSimpleQueryEndsTheConnection) {
    ZUN_REQUIRE_CLUSTER(env);
    ConnectRuntime rt;
    auto opened = open(rt, tcp_config(env, env.user_trust, std::nullopt));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(rt.run(opened->client.batch_execute("CREATE TEMP TABLE copy_t (x int)")).value().has_value());
    // simple_query does not send COPY data, so the query fails and the connection is ended rather
    // than left waiting.
    auto result = rt.run(opened->client.simple_query("COPY copy_t FROM STDIN"));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
    // finished becomes ready once the connection's task has ended, after which is_closed is true.
    ASSERT_EQ(opened->finished.wait_for(test::kWatchdog), std::future_status::ready);
    EXPECT_TRUE(opened->client.is_closed());
    auto after = rt.run(opened->client.simple_query("SELECT 1"));
    ASSERT_TRUE(after);
    ASSERT_FALSE(*after);
    // Every later call fails at once with kind Closed.
    EXPECT_EQ(after->error().kind(), ErrorKind::Closed);
}

}  // namespace
}  // namespace zun::wire
