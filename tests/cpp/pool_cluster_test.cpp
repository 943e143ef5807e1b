// The pool over real server connections opened by PlainConnector: queries
// through checkouts, many operations sharing a few connections, the texts of
// connections that cannot be opened, and that a connection the pool drops
// really goes away on the server.

#include "support/cluster_env.hpp"
#include "support/connect_runtime.hpp"
#include "support/fake_server.hpp"

#include "core/pool/connection_factory.hpp"
#include "core/outcomes/driver_error.hpp"
#include "core/pool/pool.hpp"
#include "core/pool/pooled_client.hpp"
#include "core/pool/pre_recycle.hpp"
#include "core/runtime/runtime.hpp"
#include "wire/channel/simple_query.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zun::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ClusterEnv;

// This bound is shared by eventually and by every wait on a spawned operation's future. It is
// long, because a real server may take a while to end sessions.
constexpr auto kWatchdog = 30s;

// Polls every 5 ms until done holds, and returns false once kWatchdog has passed. With
// session_exists as the predicate, each poll runs a query on the observer pool.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Builds a config for the password user with SSL disabled. A port of 0 keeps the environment's
// port; any other value replaces it, so closed_port can point a connection at nothing.
wire::Config password_config(const ClusterEnv& env, std::string password, std::uint16_t port = 0) {
    wire::Config config;
    config.add_host(env.host);
    // Exactly one port is pushed, matching the single host added above.
    config.port.push_back(port != 0 ? port : env.port);
    config.dbname = env.db;
    config.user = env.user_password;
    config.password = std::move(password);
    config.ssl_mode = wire::SslMode::Disable;
    return config;
}

// A loopback port nobody listens on: bound, then released.
std::uint16_t closed_port() {
    test::LoopbackListener listener;
    // The port is read while the listener is still bound. The listener is destroyed on return,
    // which frees the port before anyone connects to it.
    return listener.port();
}

// The first column of the single row `sql` returns, as text.
asio::awaitable<std::optional<std::string>> single_value(const wire::Client& client, std::string_view sql) {
    // A failed query and a result with no row both give nullopt, so callers cannot tell the two
    // apart.
    auto messages = co_await client.simple_query(sql);
    if (!messages) co_return std::nullopt;
    std::optional<std::string> value;
    for (const auto& message : *messages) {
        if (const auto* row = message.as_row()) {
            auto field = row->try_get(0);
            // The outer optional is empty when row 0 has no column 0, and the inner one is empty
            // for SQL NULL; either way the value stays unset. If several rows come back, the last
            // one wins.
            if (field && *field) value = std::string(**field);
        }
    }
    co_return value;
}

class PoolCluster : public ::testing::Test {
protected:
    // The default hook list holds return_state_hook, which PoolCluster tests rely on to drop a
    // connection left in a transaction. A failed creation is reported through EXPECT before
    // value() is taken.
    Pool make_pool(wire::Config config, std::size_t size, std::vector<RecycleHook> hooks = {return_state_hook()}) {
        PoolSettings settings;
        settings.max_size = size;
        auto built = Pool::create(std::move(config), std::make_shared<PlainConnector>(test::plain_connector()),
                                  settings, std::move(hooks));
        EXPECT_TRUE(built);
        return std::move(built).value();
    }

    // The backend process id of a checkout's connection.
    std::string backend_pid(const PooledClient& checkout) {
        // Gives "?" when the query yields no value.
        return rt_.block_on(single_value(checkout.client(), "SELECT pg_backend_pid()")).value_or("?");
    }

    // Whether the server still has a session with that process id, asked
    // over a connection of `observer`.
    bool session_exists(const Pool& observer, const std::string& pid) {
        // When the observer cannot hand out a connection, this reports the session as still there.
        // eventually then keeps polling instead of passing early.
        auto got = rt_.block_on(observer.get());
        if (!got) return true;
        auto count = rt_.block_on(
            single_value(got->client(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid));
        // The count is compared as text: anything but "0", including a failed query, counts as the
        // session still existing.
        return count != "0";
    }

    // Two worker threads. Each block_on runs a coroutine on them and makes the calling thread wait
    // for its result.
    Runtime rt_{2};
};

// The checkout goes back to the pool at the end of the inner scope. The next get then hands out
// the same backend with reuse_count 1, and only one connection was ever opened.
TEST_F(PoolCluster, CheckoutsRunQueriesAndComeBackForReuse) {
    ZUN_REQUIRE_CLUSTER(env);
    Pool pool = make_pool(password_config(env, env.password), 2);
    std::string first_pid;
    {
        auto got = rt_.block_on(pool.get());
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(rt_.block_on(single_value(got->client(), "SELECT 1")), "1");
        first_pid = backend_pid(*got);
    }
    auto again = rt_.block_on(pool.get());
    ASSERT_TRUE(again);
    EXPECT_EQ(backend_pid(*again), first_pid);
    EXPECT_EQ(again->metrics().reuse_count, 1u);
    EXPECT_EQ(pool.status().size, 1u);
}

TEST_F(PoolCluster, FiftyConcurrentOperationsShareFiveConnections) {
    ZUN_REQUIRE_CLUSTER(env);
    constexpr std::size_t kSize = 5;
    constexpr int kOperations = 50;
    Pool pool = make_pool(password_config(env, env.password), kSize);

    std::mutex mutex;
    std::set<std::string> pids;
    std::vector<std::string> failures;
    std::atomic<int> in_use{0};
    std::atomic<int> peak{0};
    // Takes the Pool by value, so each operation holds its own handle to the shared pool for as
    // long as it runs.
    auto run_one = [&](Pool pool) -> asio::awaitable<void> {
        auto got = co_await pool.get();
        if (!got) {
            std::lock_guard lock(mutex);
            failures.push_back(got.error().to_string());
            co_return;
        }
        // in_use counts checkouts held right now; peak keeps the largest value seen.
        const int now = ++in_use;
        int seen = peak.load();
        // compare_exchange_weak reloads seen when it fails, so the loop ends once peak is at least
        // now. A concurrent higher peak is never lowered.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        auto one = co_await single_value(got->client(), "SELECT 1");
        auto pid = co_await single_value(got->client(), "SELECT pg_backend_pid()");
        // Decremented before got is destroyed at the end of the coroutine, so peak never counts a
        // connection that is already on its way back.
        --in_use;
        std::lock_guard lock(mutex);
        if (one != "1" || !pid)
            failures.push_back("query failed");
        else
            pids.insert(*pid);
    };
    std::vector<std::future<void>> done;
    for (int i = 0; i < kOperations; ++i) {
        auto finished = std::make_shared<std::promise<void>>();
        done.push_back(finished->get_future());
        // The state captured by reference stays alive because the test waits for every future
        // below. pool and the promise are copied into each task.
        rt_.spawn([&, pool, finished]() -> asio::awaitable<void> {
            co_await run_one(pool);
            finished->set_value();  // the checkout is back by now
        });
    }
    // ASSERT returns at the first future that is not ready, so the expectations below only run
    // once all 50 operations are over.
    for (auto& f : done) ASSERT_EQ(f.wait_for(kWatchdog), std::future_status::ready) << "watchdog";

    // The streamed failures.front() is evaluated only when the expectation fails, that is, when
    // failures is not empty.
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_GE(pids.size(), 1u);
    // At most kSize distinct backend pids: 50 operations never caused more than five connections
    // to be opened.
    EXPECT_LE(pids.size(), kSize);
    EXPECT_LE(peak, static_cast<int>(kSize));
    EXPECT_LE(pool.status().size, kSize);
    // Every connection is back and idle once all operations have finished.
    EXPECT_EQ(pool.status().available, pool.status().size);
}

// Each expected text is the pool's prefix, then the creation message, then the cause the connector
// reported.
TEST_F(PoolCluster, ConnectionsThatCannotBeOpenedGiveTheCreationText) {
    ZUN_REQUIRE_CLUSTER(env);
    struct Case {
        const char* name;
        wire::Config config;
        std::string text;
    };
    const Case cases[] = {
        {"wrong password", password_config(env, "wrong"),
         "pool error: Error occurred while creating a new object: db error -> FATAL: password authentication "
         "failed for user \"" +
             env.user_password + "\""},
        {"nobody listening", password_config(env, env.password, closed_port()),
         "pool error: Error occurred while creating a new object: error connecting to server -> Connection "
         "refused (os error 111)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pool of one per case, so the failed creation is the only one attempted.
        Pool pool = make_pool(c.config, 1);
        auto failed = rt_.block_on(pool.get());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), PoolErrorKind::Backend);
        // pool_driver_error maps a Backend pool error to a Connection driver error carrying the
        // full text.
        const DriverError error = pool_driver_error(std::move(failed).error());
        EXPECT_EQ(error.message, c.text);
        EXPECT_EQ(error.kind, DriverErrorKind::Connection);
        // A failed creation leaves no connection counted in the pool.
        EXPECT_EQ(pool.status().size, 0u);
    }
}

// A connection returned with BEGIN still open is dropped at the next checkout. A separate observer
// pool checks the server, so its queries never reuse the dropped connection.
TEST_F(PoolCluster, ATransactionLeftOpenIsNotHandedOutAgain) {
    ZUN_REQUIRE_CLUSTER(env);
    Pool pool = make_pool(password_config(env, env.password), 2);
    Pool observer = make_pool(password_config(env, env.password), 1);
    std::string left_open;
    {
        auto got = rt_.block_on(pool.get());
        ASSERT_TRUE(got);
        left_open = backend_pid(*got);
        ASSERT_TRUE(rt_.block_on(got->client().simple_query("BEGIN")));
        // 'T' is the ready status inside a transaction block.
        EXPECT_EQ(got->client().ready_status(), 'T');
    }
    auto next = rt_.block_on(pool.get());
    ASSERT_TRUE(next);
    // A different backend pid shows the open-transaction connection was not handed out again. Size
    // 1 shows it was removed rather than kept beside the new one.
    EXPECT_NE(backend_pid(*next), left_open);
    EXPECT_EQ(pool.status().size, 1u);
    // Dropped by the pool: the server's session ends too.
    EXPECT_TRUE(eventually([&] { return !session_exists(observer, left_open); }));
}

// release_pinned on a connection inside a block ends the block and puts the connection back,
// instead of dropping it like a plain return.
TEST_F(PoolCluster, ReleasingAPinInsideABlockRollsBackAndKeepsTheConnection) {
    ZUN_REQUIRE_CLUSTER(env);
    Pool pool = make_pool(password_config(env, env.password), 1);
    std::string pid;
    {
        auto got = rt_.block_on(pool.get());
        ASSERT_TRUE(got);
        pid = backend_pid(*got);
        ASSERT_TRUE(rt_.block_on(got->client().simple_query("BEGIN")));
        rt_.block_on(release_pinned(std::move(got).value()));
    }
    auto again = rt_.block_on(pool.get());
    ASSERT_TRUE(again);
    // 'I' means idle: the block is over, and the same backend, known by its pid, comes back.
    EXPECT_EQ(again->client().ready_status(), 'I');
    EXPECT_EQ(backend_pid(*again), pid);
}

TEST_F(PoolCluster, CloseEndsTheServerSessions) {
    ZUN_REQUIRE_CLUSTER(env);
    Pool pool = make_pool(password_config(env, env.password), 3);
    Pool observer = make_pool(password_config(env, env.password), 1);
    // Three checkouts held at once open three sessions. (A warm-up would not
    // promise that: on a busy machine one warm-up task may take back the
    // connection another has already returned.)
    std::vector<std::string> pids;
    // Client handles kept outside the pool, as an operation still in flight
    // keeps one: the sessions must end all the same, without a Terminate.
    std::vector<std::shared_ptr<wire::ClientInner>> outside;
    {
        std::vector<PooledClient> held;
        for (int i = 0; i < 3; ++i) {
            auto got = rt_.block_on(pool.get());
            ASSERT_TRUE(got);
            pids.push_back(backend_pid(*got));
            // Copies the client's inner handle out of the pool. The pool's close must still end
            // the session even though this reference stays alive.
            outside.push_back(got->client().inner());
            held.push_back(std::move(got).value());
        }
        // One is discarded while in use, the others go with the close.
        held.front().discard();
        EXPECT_EQ(pool.status().size, 2u);
        pool.close();
    }
    // Close drops the two remaining checkouts as they are returned at the end of the scope above.
    EXPECT_EQ(pool.status().size, 0u);
    for (const std::string& pid : pids) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(eventually([&] { return !session_exists(observer, pid); }));
    }
    // The handles kept outside see their connection closed, so a reference held elsewhere does not
    // keep a session open.
    for (const auto& inner : outside) EXPECT_TRUE(inner->is_closed());
}

}  // namespace
}  // namespace zun::core
