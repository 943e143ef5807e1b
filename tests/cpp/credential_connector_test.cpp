// The credential-aware connection factory against the test server: logins
// with the current credential (its user name too), when a rejected
// credential forces a refresh and when it does not, at most two attempts,
// and a forced refresh that outlives the connection attempt that asked for
// it.

#include "support/cluster_env.hpp"
#include "support/connect_runtime.hpp"
#include "support/fake_server.hpp"

#include "core/credentials/credential_clock.hpp"
#include "core/credentials/credential_connector.hpp"
#include "core/credentials/credential_state.hpp"
#include "core/outcomes/driver_error.hpp"
#include "core/pool/pool.hpp"
#include "core/runtime/runtime.hpp"
#include "wire/errors/db_error.hpp"
#include "wire/channel/simple_query.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace zun::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ClusterEnv;

// The tests move the steady time by hand, while the wall time stays real. It is atomic because the
// test thread sets it while a connect attempt reads it on a runtime worker.
class ManualClock final : public CredentialClock {
public:
    SteadyTime steady_now() const override { return steady.load(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    std::atomic<SteadyTime> steady{SteadyTime{std::chrono::hours(1000)}};
};

// Answers from a script, can let a single escape through, and can run a hook inside the call.
// Calls come from threads other than the test's, so the counters are atomic and the script and
// escape are read under the mutex.
class ScriptedProvider final : public CredentialProvider {
public:
    Result<Credential, CredentialFailure> call(const CredentialContext&, ProviderCallGate& gate) override {
        // A closed gate returns a failure before anything is counted, so `calls` counts only the
        // calls that were let in.
        if (!gate.enter()) return CredentialFailure::because("not begun: the gate is closed");
        calls.fetch_add(1);
        // The hook runs before the mutex is taken, so a hook that blocks, as in the creation-limit
        // test, does not hold the mutex.
        if (during_call) during_call();
        std::lock_guard guard(mutex);
        // The exchange clears `escape`, so only the next call lets it through and later calls go
        // back to the script.
        if (escape) return CredentialFailure::escape(std::exchange(escape, nullptr), "credential_provider raised Exit");
        if (script.empty()) return CredentialFailure::because("script exhausted");
        Credential next = std::move(script.front());
        script.pop_front();
        return next;
    }

    // Counted so that a test can poll for a report that is made after the connect attempt has
    // already returned.
    void report_unraised(const ForeignException&) override { reported.fetch_add(1); }

    std::mutex mutex;
    std::deque<Credential> script;
    ForeignExceptionPtr escape;  // the next call lets it through
    std::function<void()> during_call;
    std::atomic<int> calls{0};
    std::atomic<int> reported{0};
};

// An empty user means the provider names no user, and the configured one applies.
Credential plain(std::string password, std::optional<std::string> user = std::nullopt) {
    return Credential{std::move(password), std::move(user), std::nullopt};
}

// Returns the first column of the last row that carries a value, or nullopt when the query fails
// or returns no such row.
asio::awaitable<std::optional<std::string>> current_user(const wire::Client& client) {
    auto messages = co_await client.simple_query("SELECT current_user");
    if (!messages) co_return std::nullopt;
    std::optional<std::string> value;
    for (const auto& message : *messages) {
        if (const auto* row = message.as_row()) {
            auto field = row->try_get(0);
            if (field && *field) value = std::string(**field);
        }
    }
    co_return value;
}

// Binds a loopback listener only to learn a free port number. The listener closes on return, so a
// later connection to that port finds nothing listening.
std::uint16_t closed_port() {
    test::LoopbackListener listener;
    return listener.port();
}

class CredentialConnectorCluster : public ::testing::Test {
protected:
    // A port of 0 means the cluster's own port.
    wire::Config config(const ClusterEnv& env, std::uint16_t port = 0) {
        wire::Config config;
        config.add_host(env.host);
        config.port.push_back(port != 0 ? port : env.port);
        config.dbname = env.db;
        config.user = env.user_scram;
        // This password is wrong, so a login that succeeds shows that the credential state's
        // password was used in its place.
        config.password = "the configured password is never used";
        config.ssl_mode = wire::SslMode::Disable;
        return config;
    }

    // The first credential counts as obtained at the clock's current steady time, and every
    // backoff is measured from that moment.
    std::shared_ptr<CredentialState> make_state(Credential first) {
        return CredentialState::create(CredentialContext{}, 600s, provider_, std::move(first), clock_->steady_now(),
                                       clock_);
    }

    // A snapshot that differs from the state's current credential, as held by an attempt that
    // began before the credential was replaced.
    CredentialSnapshot snapshot_of(const char* password) {
        return CredentialSnapshot{std::make_shared<const std::string>(password), nullptr};
    }

    wire::WireResult<OpenedConnection> connect(const wire::Config& config, std::shared_ptr<CredentialState> state,
                                               CredentialSnapshot first, OpenedFor opened_for = OpenedFor::caller) {
        // As the pool does: on a worker, so that the socket belongs to the
        // workers and not to this thread's blocking call.
        auto attempt = [&]() -> asio::awaitable<std::optional<wire::WireResult<OpenedConnection>>> {
            co_return co_await connect_with_credential(config, test::plain_connector(), std::move(state),
                                                       std::move(first), opened_for);
        };
        auto done = rt_.block_on(
            asio::co_spawn(asio::make_strand(rt_.executor()), attempt(), asio::use_awaitable));
        return std::move(*done);
    }

    // Returns the SQLSTATE of a server error, or "" when the failure came from elsewhere, such as
    // a refused socket.
    static std::string sql_state(const wire::WireResult<OpenedConnection>& failed) {
        const wire::DbError* db = failed.error().db_error();
        return db == nullptr ? "" : std::string(db->code().code());
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
    Runtime rt_{1};
};

// Both the SCRAM and the MD5 login use the provider's user name in place of the configured one.
// The first credential is current, so no provider call is made.
TEST_F(CredentialConnectorCluster, LogsInWithTheProvidersPasswordAndUserName) {
    ZUN_REQUIRE_CLUSTER(env);
    for (const std::string& user : {env.user_scram, env.user_md5}) {
        SCOPED_TRACE(user);
        auto state = make_state(plain(env.password, user));
        auto opened = connect(config(env), state, state->snapshot());
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_EQ(rt_.block_on(current_user(opened->client)), user);
    }
    EXPECT_EQ(provider_->calls.load(), 0);
}

// The attempt starts with "stale", which the server rejects. Because the state already holds a
// different password, the connector retries with that one without asking the provider.
TEST_F(CredentialConnectorCluster, ACredentialReplacedMeanwhileIsRetriedAtOnceWithoutAProviderCall) {
    ZUN_REQUIRE_CLUSTER(env);
    auto state = make_state(plain(env.password));
    auto opened = connect(config(env), state, snapshot_of("stale"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(provider_->calls.load(), 0);
}

// The credential is rejected right after it was obtained, within the 5 s backoff for a 600 s ttl,
// so it is not blamed and 28P01 comes back unchanged.
TEST_F(CredentialConnectorCluster, AFreshCredentialThatIsRejectedForcesNoRefresh) {
    ZUN_REQUIRE_CLUSTER(env);
    auto state = make_state(plain("wrong"));
    auto failed = connect(config(env), state, state->snapshot());
    ASSERT_FALSE(failed);
    EXPECT_EQ(sql_state(failed), "28P01");
    EXPECT_EQ(provider_->calls.load(), 0);
}

TEST_F(CredentialConnectorCluster, AfterTheBackoffOneForcedRefreshAndOneRetry) {
    ZUN_REQUIRE_CLUSTER(env);
    auto state = make_state(plain("wrong"));
    provider_->script.push_back(plain(env.password));
    // Five seconds is the first backoff for a 600 s ttl, so the rejection now forces one refresh.
    clock_->steady = clock_->steady.load() + 5s;
    auto opened = connect(config(env), state, state->snapshot());
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(provider_->calls.load(), 1);
    EXPECT_EQ(state->forced_refreshes(), 0u);  // reset by the successful login
}

// The refresh returns the same rejected password. The connector then gives back the first error
// instead of retrying, and the forced count stays at 1.
TEST_F(CredentialConnectorCluster, TheSameRejectedCredentialAgainGivesTheFirstErrorWithoutARetry) {
    ZUN_REQUIRE_CLUSTER(env);
    auto state = make_state(plain("wrong"));
    provider_->script.push_back(plain("wrong"));
    clock_->steady = clock_->steady.load() + 5s;
    auto failed = connect(config(env), state, state->snapshot());
    ASSERT_FALSE(failed);
    EXPECT_EQ(sql_state(failed), "28P01");
    EXPECT_EQ(provider_->calls.load(), 1);
    EXPECT_EQ(state->forced_refreshes(), 1u);
}

// Stands for an exit request the user's code raised inside the provider.
struct TestEscape final : ForeignException {};

TEST_F(CredentialConnectorCluster, AnEscapeOfTheForcedRefreshGoesToTheCallerOrCountsAsAFailure) {
    ZUN_REQUIRE_CLUSTER(env);
    // For a caller, the escape travels back with the pool error. For a warm-up there is nobody to
    // raise it, so it becomes the recorded error and is reported to the provider.
    for (const OpenedFor opened_for : {OpenedFor::caller, OpenedFor::warm_up}) {
        const bool for_caller = opened_for == OpenedFor::caller;
        SCOPED_TRACE(for_caller ? "caller" : "warm-up");
        auto state = make_state(plain("wrong"));
        auto raised = std::make_shared<const TestEscape>();
        provider_->escape = raised;
        provider_->reported = 0;
        clock_->steady = clock_->steady.load() + 5s;
        auto failed = connect(config(env), state, state->snapshot(), opened_for);
        ASSERT_FALSE(failed);
        // The checkout's error raises it, the rejection behind it.
        DriverError error = pool_driver_error(PoolError::backend(std::move(failed).error()));
        EXPECT_EQ(error.raised, for_caller ? raised : nullptr);
        EXPECT_NE(error.message.find("password authentication failed"), std::string::npos) << error.message;
        EXPECT_EQ(state->last_error(),
                  for_caller ? std::nullopt : std::optional<std::string>("credential_provider raised Exit"));
        // The report is made after the waiting connector was woken.
        const int expected_reports = for_caller ? 0 : 1;
        // Polls for up to 1000 × 10 ms, since the report lands after the connect attempt has
        // returned.
        for (int tries = 0; provider_->reported.load() < expected_reports && tries < 1000; ++tries) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(provider_->reported.load(), expected_reports);
    }
}

// The ttl has passed, yet the connector makes no provider call. Neither a refused port nor a
// missing database (3D000, outside class 28) counts as an authentication failure.
TEST_F(CredentialConnectorCluster, OtherFailuresNeverRefresh) {
    ZUN_REQUIRE_CLUSTER(env);
    auto state = make_state(plain(env.password));
    clock_->steady = clock_->steady.load() + 600s;
    wire::Config no_database = config(env);
    no_database.dbname = "no_such_database_here";  // 3D000, not class 28
    for (const wire::Config& c : {config(env, closed_port()), no_database}) {
        auto failed = connect(c, state, state->snapshot());
        ASSERT_FALSE(failed);
    }
    EXPECT_EQ(provider_->calls.load(), 0);
    EXPECT_EQ(state->forced_refreshes(), 0u);
}

TEST_F(CredentialConnectorCluster, ARefreshOutlivesTheAttemptStoppedByTheCreationLimit) {
    ZUN_REQUIRE_CLUSTER(env);
    auto state = make_state(plain("wrong"));
    provider_->script.push_back(plain(env.password));
    clock_->steady = clock_->steady.load() + 5s;

    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    // Signals that the call has been entered, then blocks until the test releases it.
    provider_->during_call = [&] {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };

    PoolSettings settings;
    // With only one connection allowed, the second checkout below has to wait for the refreshed
    // credential instead of running a second attempt.
    settings.max_size = 1;
    // Long enough for the refused login to reach the provider on a loaded
    // machine: the provider is held until the checkout gives up in any case.
    settings.create_timeout = 2s;
    auto pool = Pool::create(config(env), std::make_shared<CredentialConnector>(test::plain_connector(), state),
                             settings, {});
    ASSERT_TRUE(pool);
    {
        // The test holds the mutex across the checkout, so the hook cannot even record its entry.
        // The provider therefore stays inside its call at least until the checkout times out.
        std::unique_lock lock(mutex);
        // The checkout gives up while the provider is still inside its call.
        auto timed_out = rt_.block_on(pool->get());
        ASSERT_FALSE(timed_out);
        EXPECT_EQ(timed_out.error().kind(), PoolErrorKind::CreateTimeout);
        // wait_for releases the mutex, which lets the hook record its entry; the test then lets
        // the hook go.
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return entered; }));
        released = true;
        changed.notify_all();
    }
    // The refresh lands in the state all the same: once it has, the next
    // checkout logs in with it, without another provider call.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls for up to 30 s until the refresh that outlived the timed-out attempt has stored its
    // password.
    while (*state->snapshot().password != env.password && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(*state->snapshot().password, env.password);
    auto opened = rt_.block_on(pool->get());
    ASSERT_TRUE(opened);
    // There is still exactly one provider call, so the second checkout logged in with the stored
    // refresh.
    EXPECT_EQ(provider_->calls.load(), 1);
}

}  // namespace
}  // namespace zun::core
