// The connection pool without a server: a fake factory hands out Clients
// whose I/O task only swallows requests, so the tests see exactly which
// connection every checkout got, when the pool stopped a connection's task,
// and what the factory was asked to do.

#include "core/pool/pool.hpp"

#include "common/oneshot.hpp"
#include "core/outcomes/driver_error.hpp"
#include "core/pool/pre_recycle.hpp"
#include "core/pool/pooled_client.hpp"
#include "core/runtime/runtime.hpp"
#include "wire/channel/request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zun::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Completion token that yields an (error_code, value) tuple instead of throwing. fake_io_task and
// the Hang mode use it to tell cancellation apart from a normal end.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Bound for eventually and for every future the tests wait on.
constexpr auto kWatchdog = 20s;

// Polls `done` until it holds; false when the watchdog runs out first.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Polls every millisecond until done holds.
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// One connection the fake factory opened.
struct FakeConnection {
    // Shared by the factory's map, the connection's I/O task and the test thread, which is why the
    // flags are atomics.
    explicit FakeConnection(int id_) : id(id_) {}

    const int id;
    // The same cell is handed to the Client. Tests store 'T', 'E' or other bytes here to stand for
    // what a server would report, with no server involved.
    const std::shared_ptr<wire::ReadyStatusCell> status = wire::ReadyStatusCell::create('I');
    std::atomic<bool> stopped{false};  // its I/O task was stopped from outside
    std::atomic<bool> ended{false};    // its I/O task is over, for whatever reason
    std::atomic<int> requests{0};
    std::atomic<bool> in_use{false};   // for the tests' own bookkeeping
    // A Client handle held outside the pool, as an operation still in flight
    // would hold one: the connection then ends only when the pool stops it
    // (or it breaks), never because every Client went away.
    std::shared_ptr<wire::ClientInner> outside_holder;

    // Ends the I/O task as a broken socket would.
    void break_connection() {
        // The mutex makes break_connection calls on one connection run one at a time on the kill
        // sender.
        std::lock_guard lock(mutex);
        // A sent value wakes the task's kill branch with no error. ended becomes true while
        // stopped stays false, which is how a break is told apart from a stop by the pool.
        kill.send(true);
    }

    std::mutex mutex;
    OneshotSender<bool> kill;
};

// Swallows requests (their answers are abandoned, so the sender sees the
// connection as closed) until stopped, broken, or every Client is gone.
asio::awaitable<void> fake_io_task(wire::RequestReceiver requests, OneshotReceiver<bool> kill,
                                   std::shared_ptr<FakeConnection> connection) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        // The || operator waits for whichever completes first and cancels the other. The variant's
        // index 0 holds the request outcome and index 1 the kill outcome.
        auto first = co_await (requests.receive(as_tuple_awaitable) || kill.receive(as_tuple_awaitable));
        if (first.index() == 0) {
            auto& [ec, request] = std::get<0>(first);
            // operation_aborted means the wait was cancelled from outside, so the pool's stop is
            // recorded.
            if (ec == asio::error::operation_aborted) connection->stopped = true;
            // Any other error, or an empty request, means the channel is closed or no request
            // came: the task ends.
            if (ec || !request) break;
            // Requests are counted and dropped without an answer, so a ROLLBACK sent here fails on
            // the sender's side.
            ++connection->requests;
            continue;
        }
        // A cancelled kill wait also counts as a stop from outside. A value sent by
        // break_connection, or a sender that went away, ends the task without marking stopped.
        if (std::get<0>(std::get<1>(first)) == asio::error::operation_aborted) connection->stopped = true;
        break;
    }
    // Reached on every exit from the loop, so live() stops counting this connection once its task
    // is over.
    connection->ended = true;
}

class FakeFactory final : public ConnectionFactory {
public:
    // Open creates at once, Fail returns a connect error, and Throw throws out of the coroutine.
    // Hang waits until cancelled, and Gated waits for its gate before opening.
    enum class Mode { Open, Fail, Throw, Hang, Gated };

    // In mode Gated, each of the next `count` creations waits until its own
    // sender sends (or goes).
    std::vector<OneshotSender<bool>> gates(int count) {
        // Gates are queued first in, first out: the next creation in Gated mode takes the oldest
        // receiver still queued.
        std::vector<OneshotSender<bool>> senders;
        std::lock_guard lock(mutex_);
        for (int i = 0; i < count; ++i) {
            auto [sender, receiver] = make_oneshot<bool>();
            senders.push_back(std::move(sender));
            gates_.push_back(std::move(receiver));
        }
        return senders;
    }

    asio::awaitable<wire::WireResult<OpenedConnection>> create(const wire::Config& config, OpenedFor) override {
        // Counts every attempt, including ones that fail, throw or hang.
        ++calls;
        if (config.dbname) {
            std::lock_guard lock(mutex_);
            last_dbname_ = *config.dbname;
        }
        // The mode is read once per creation, so switching it later does not affect a creation
        // already in flight.
        switch (mode.load()) {
            case Mode::Fail:
                co_return wire::Error::connect(wire::IoError(wire::IoErrorCategory::Other, "server unreachable"));
            case Mode::Throw:
                throw std::runtime_error("factory blew up");
            case Mode::Hang: {
                // The expiry is the largest time point, so the wait ends only by cancellation,
                // from the pool's creation limit or its close.
                asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
                auto [ec] = co_await never.async_wait(as_tuple_awaitable);
                // Only a cancelled wait is counted, so creations_stopped shows how many creations
                // the pool gave up.
                if (ec == asio::error::operation_aborted) ++creations_stopped;
                co_return wire::Error::closed();
            }
            case Mode::Gated: {
                OneshotReceiver<bool> gate;
                {
                    std::lock_guard lock(mutex_);
                    // A creation that finds no queued gate keeps the default receiver.
                    if (!gates_.empty()) {
                        gate = std::move(gates_.front());
                        gates_.pop_front();
                    }
                }
                (void)co_await gate.receive(as_tuple_awaitable);
                // The result of the gate wait is ignored. Even when the pool cancelled that wait,
                // creation goes on and opens a connection, which
                // AConnectionOpenedWhileClosingDoesNotJoin depends on.
                break;
            }
            case Mode::Open:
                break;
        }
        // Ids count up from 1, so the first connection opened has id 1.
        auto connection = std::make_shared<FakeConnection>(++opened);
        auto [requests, receiver] = wire::make_request_channel();
        auto [kill, killed] = make_oneshot<bool>();
        // The kill sender is stored on the connection for break_connection to use.
        connection->kill = std::move(kill);
        {
            std::lock_guard lock(mutex_);
            // Registered before the Client exists, so a test can find any opened connection by its
            // id.
            connections_[connection->id] = connection;
        }
        // The connection's id is passed where the Client takes its process id, which lets id_of
        // map a checkout back to its FakeConnection.
        wire::Client client(std::move(requests), wire::SslMode::Disable, wire::SslNegotiation::Postgres,
                            connection->id, 0, connection->status);
        // Because of this extra handle, the request channel never closes just because the pool
        // dropped its Client. So "ended" after a drop means the pool stopped the task, or
        // break_connection ended it.
        connection->outside_holder = client.inner();
        // The task runs on its own strand. Its TaskHandle goes to the pool with the client, so the
        // pool is what can stop it.
        TaskHandle driver = TaskHandle::spawn(asio::make_strand(co_await asio::this_coro::executor),
                                              fake_io_task(std::move(receiver), std::move(killed), connection));
        co_return OpenedConnection{std::move(client), std::move(driver)};
    }

    std::shared_ptr<FakeConnection> connection(int id) {
        std::lock_guard lock(mutex_);
        auto found = connections_.find(id);
        // nullptr for an id this factory never opened.
        return found == connections_.end() ? nullptr : found->second;
    }

    // Connections whose I/O task still runs.
    int live() {
        std::lock_guard lock(mutex_);
        int n = 0;
        // A connection counts as live until its task has set ended, whatever way it ended.
        for (const auto& [id, c] : connections_) n += c->ended ? 0 : 1;
        return n;
    }

    // These fields are written on runtime workers and read from the test thread, hence atomics.
    std::atomic<Mode> mode{Mode::Open};
    std::atomic<int> calls{0};
    std::atomic<int> opened{0};
    std::atomic<int> creations_stopped{0};

    std::string last_dbname() {
        std::lock_guard lock(mutex_);
        return last_dbname_;
    }

private:
    std::mutex mutex_;
    std::map<int, std::shared_ptr<FakeConnection>> connections_;
    std::deque<OneshotReceiver<bool>> gates_;
    std::string last_dbname_;
};

// The fake's connection id, taken back out of the Client's process id.
int id_of(const PooledClient& checkout) { return checkout.client().process_id(); }

class PoolTest : public ::testing::Test {
protected:
    ~PoolTest() override {
        // Dropping the fixture's pool handles lets every pool stop its connections before the
        // runtime member is destroyed.
        pools_.clear();
        // Every connection the pool dropped has its task stopped; the
        // runtime must not be torn down under tasks that are still parked.
        EXPECT_TRUE(eventually([&] { return factory_->live() == 0; })) << "an I/O task was never stopped";
    }

    Pool make_pool(PoolSettings settings, std::vector<RecycleHook> hooks = {return_state_hook()}) {
        wire::Config config;
        config.dbname = "pooled";
        auto built = Pool::create(std::move(config), factory_, settings, std::move(hooks));
        // Throws rather than ASSERT, because ASSERT cannot return a Pool. A handle is also kept in
        // pools_ so the destructor can drop it.
        if (!built) throw std::logic_error(built.error());
        pools_.push_back(*built);
        return std::move(built).value();
    }

    // Blocks the calling thread until the checkout finishes on the runtime.
    Result<PooledClient, PoolError> get(const Pool& pool) { return rt_.block_on(pool.get()); }

    PooledClient checkout(const Pool& pool) {
        auto got = get(pool);
        if (!got) {
            ADD_FAILURE() << "checkout failed: " << got.error().to_string();
            // Returns an empty PooledClient so the test can continue; callers check it, as
            // ASSERT_TRUE(a && b && c) does.
            return {};
        }
        return std::move(got).value();
    }

    // A checkout started on the runtime; its outcome arrives on the future.
    std::future<Result<PooledClient, PoolError>> get_later(const Pool& pool) {
        // Held through a shared_ptr so the promise outlives this call and the copied lambda can
        // fill it.
        auto promise = std::make_shared<std::promise<Result<PooledClient, PoolError>>>();
        auto future = promise->get_future();
        // The pool is captured by value, so the spawned checkout keeps it alive while it waits.
        rt_.spawn([pool, promise]() -> asio::awaitable<void> { promise->set_value(co_await pool.get()); });
        return future;
    }

    static PoolSettings sized(std::size_t max_size) {
        PoolSettings settings;
        settings.max_size = max_size;
        return settings;
    }

    // Two worker threads, so blocking callers and spawned checkouts really run at the same time.
    Runtime rt_{2};
    std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
    std::vector<Pool> pools_;
};

// ---- checkout order and bookkeeping -------------------------------------

TEST_F(PoolTest, ReusesIdleConnectionsOldestFirst) {
    // The pool keeps idle connections in a queue: returned ones join the back and checkouts take
    // from the front.
    Pool pool = make_pool(sized(3));
    PooledClient a = checkout(pool);
    PooledClient b = checkout(pool);
    PooledClient c = checkout(pool);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(factory_->last_dbname(), "pooled");
    const int ids[] = {id_of(a), id_of(b), id_of(c)};
    EXPECT_EQ(pool.status().size, 3u);
    EXPECT_EQ(pool.status().available, 0u);

    // Returned in the order b, c, a: handed out again in that order.
    b = PooledClient();
    // Assigning an empty PooledClient returns the connection held before.
    c = PooledClient();
    a = PooledClient();
    EXPECT_EQ(pool.status().available, 3u);
    std::vector<int> order;
    std::vector<PooledClient> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(checkout(pool));
        order.push_back(id_of(held.back()));
        // Each connection here is on its second checkout, hence a reuse count of 1 and a reuse
        // time.
        EXPECT_EQ(held.back().metrics().reuse_count, 1u);
        EXPECT_TRUE(held.back().metrics().last_reused.has_value());
    }
    // b, c, a were handed back in that order and come out in that order: first in, first out.
    EXPECT_EQ(order, (std::vector<int>{ids[1], ids[2], ids[0]}));
    // Reuse opened nothing new.
    EXPECT_EQ(factory_->opened, 3);

    // A returned connection goes to the back of the queue.
    held.clear();  // returned in the order b, c, a again
    PooledClient first = checkout(pool);
    // b is first in the queue again. Returning it puts it behind c and a, so the order below is c,
    // a, b.
    EXPECT_EQ(id_of(first), ids[1]);
    first = PooledClient();
    std::vector<int> next;
    for (int i = 0; i < 3; ++i) {
        held.push_back(checkout(pool));
        next.push_back(id_of(held.back()));
    }
    EXPECT_EQ(next, (std::vector<int>{ids[2], ids[0], ids[1]}));
}

TEST_F(PoolTest, TryGetIdleTakesOnlyAnIdleConnectionThatIsFitAndNeverWaits) {
    Pool pool = make_pool(sized(2));
    // Nobody idle: a connection would have to be opened.
    EXPECT_FALSE(pool.try_get_idle().has_value());
    EXPECT_EQ(factory_->opened, 0);

    PooledClient a = checkout(pool);
    PooledClient b = checkout(pool);
    ASSERT_TRUE(a && b);
    const int a_id = id_of(a);
    const int b_id = id_of(b);
    // Every place taken.
    EXPECT_FALSE(pool.try_get_idle().has_value());

    // The oldest idle one, as get() would take it; the one left open in a
    // transaction is dropped on the way, as get() would drop it.
    factory_->connection(a_id)->status->store('T');
    a = PooledClient();
    b = PooledClient();
    // a is the oldest idle connection but unfit, so it is dropped and b is taken: size falls to 1
    // and nothing stays available.
    std::optional<PooledClient> taken = pool.try_get_idle();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(id_of(*taken), b_id);
    EXPECT_EQ(taken->metrics().reuse_count, 1u);
    EXPECT_EQ(pool.status().size, 1u);
    EXPECT_EQ(pool.status().available, 0u);

    // Nothing is taken past a checkout that waits for a place: the
    // connection freed next is the waiter's.
    PooledClient other = checkout(pool);
    auto waiting = get_later(pool);
    // Waits until the pool has really queued the spawned checkout, so the try below races with
    // nothing.
    ASSERT_TRUE(eventually([&] { return pool.status().waiting == 1; }));
    EXPECT_FALSE(pool.try_get_idle().has_value());
    // Returning b hands it straight to the waiter rather than to the idle queue.
    taken.reset();
    {
        auto served = waiting.get();
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(id_of(*served), b_id);
    }

    // Idle connections, but a closed pool.
    other = PooledClient();
    // other and the waiter's connection (freed at the end of the block above) are both idle now.
    EXPECT_EQ(pool.status().available, 2u);
    pool.close();
    // A closed pool returns nullopt even though idle connections existed just before the close.
    EXPECT_FALSE(pool.try_get_idle().has_value());
}

TEST_F(PoolTest, ACheckoutKeepsItsStatementCacheAcrossCheckouts) {
    Pool pool = make_pool(sized(1));
    StmtCache* cache = nullptr;
    {
        PooledClient c = checkout(pool);
        cache = &c.stmt_cache();
    }
    PooledClient again = checkout(pool);
    // The cache lives with the connection, so a pool of one shows the same cache address on both
    // checkouts.
    EXPECT_EQ(&again.stmt_cache(), cache);
}

// ---- the wait limit and the size limit ----------------------------------

TEST_F(PoolTest, WaitLimitGivesTheWaitTimeoutText) {
    PoolSettings settings = sized(1);
    settings.wait_timeout = 50ms;
    Pool pool = make_pool(settings);
    PooledClient held = checkout(pool);

    // The only place is held, so this checkout waits out the 50 ms limit.
    auto failed = get(pool);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), PoolErrorKind::WaitTimeout);
    EXPECT_EQ(failed.error().to_string(), "Timeout occurred while waiting for a slot to become available");
    EXPECT_EQ(pool_driver_error(std::move(failed).error()).message,
              "pool error: Timeout occurred while waiting for a slot to become available");
    // The timed-out checkout is no longer counted as waiting.
    EXPECT_EQ(pool.status().waiting, 0u);

    // The timed-out wait took no place with it.
    const int id = id_of(held);
    held = PooledClient();
    PooledClient again = checkout(pool);
    // The place was never taken by the timed-out wait: the held connection is handed out again.
    EXPECT_EQ(id_of(again), id);
}

TEST_F(PoolTest, SizeZeroNeedsAWaitLimit) {
    // A size of 0 with no wait limit would make every checkout wait forever, so creation is
    // refused.
    auto refused = Pool::create(wire::Config{}, factory_, sized(0), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Pool::kNeverAvailable);

    PoolSettings settings = sized(0);
    settings.wait_timeout = 20ms;
    Pool pool = make_pool(settings);
    auto failed = get(pool);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), PoolErrorKind::WaitTimeout);
    // With a limit, the checkout times out without ever calling the factory.
    EXPECT_EQ(factory_->calls, 0);
}

// 48 coroutines and 4 blocking threads, each doing 25 checkouts, share a pool of 4.
TEST_F(PoolTest, ManyConcurrentCheckoutsShareTheSizeLimit) {
    constexpr std::size_t kSize = 4;
    constexpr int kTasks = 48;
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    Pool pool = make_pool(sized(kSize));

    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::atomic<int> crossed{0};
    std::atomic<int> in_use{0};
    std::atomic<int> peak{0};
    auto enter = [&](const PooledClient& c) {
        auto connection = factory_->connection(id_of(c));
        // crossed counts a checkout whose connection id is unknown, or whose connection another
        // holder has already marked in use.
        if (!connection || connection->in_use.exchange(true)) ++crossed;
        const int now = ++in_use;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        return connection;
    };
    auto leave = [&](const std::shared_ptr<FakeConnection>& connection) {
        --in_use;
        if (connection) connection->in_use = false;
        ++done;
    };

    std::vector<std::future<void>> tasks;
    for (int t = 0; t < kTasks; ++t) {
        auto finished = std::make_shared<std::promise<void>>();
        tasks.push_back(finished->get_future());
        rt_.spawn([&, pool, finished]() -> asio::awaitable<void> {
            for (int round = 0; round < kRounds; ++round) {
                auto got = co_await pool.get();
                if (!got) {
                    ++failed;
                    continue;
                }
                auto connection = enter(*got);
                // Yields to the executor while holding the connection, so other coroutines
                // interleave with this checkout.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                // Clears the in-use flag before got is destroyed at the end of the iteration. The
                // next holder therefore never sees a flag left over from this one.
                leave(connection);
            }
            finished->set_value();
        });
    }
    // Blocking callers on threads of their own, as Python threads are.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                auto got = get(pool);
                if (!got) {
                    ++failed;
                    continue;
                }
                auto connection = enter(*got);
                std::this_thread::yield();
                leave(connection);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& task : tasks) ASSERT_EQ(task.wait_for(kWatchdog), std::future_status::ready) << "watchdog";

    EXPECT_EQ(failed, 0);
    EXPECT_EQ(crossed, 0);
    // (48 + 4) × 25 = 1300 checkouts, all served without failure.
    EXPECT_EQ(done, (kTasks + kThreads) * kRounds);
    EXPECT_LE(peak, static_cast<int>(kSize));
    EXPECT_LE(factory_->opened, static_cast<int>(kSize));
    // Every connection made is back and idle; none is lost.
    const PoolStatus status = pool.status();
    // Every connection the factory opened is still counted by the pool, so none was lost.
    EXPECT_EQ(status.size, static_cast<std::size_t>(factory_->opened.load()));
    EXPECT_EQ(status.available, status.size);
    EXPECT_EQ(status.waiting, 0u);
    EXPECT_EQ(status.max_size, kSize);
}

// ---- dropping connections -----------------------------------------------

TEST_F(PoolTest, UnusableIdleConnectionsAreDroppedAtTheirNextCheckout) {
    struct Case {
        const char* name;
        char status;
        bool broken;
        bool reused;
    };
    const Case cases[] = {
        {"idle", 'I', false, true},
        {"transaction left open", 'T', false, false},
        {"failed transaction", 'E', false, false},
        {"unknown status byte", 'X', false, false},
        {"I/O task ended", 'I', true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool = make_pool(sized(2));
        PooledClient first = checkout(pool);
        PooledClient second = checkout(pool);
        auto connection = factory_->connection(id_of(first));
        const int first_id = id_of(first);
        const int second_id = id_of(second);
        // Sets the status the pool's check will read from this connection.
        connection->status->store(c.status);
        if (c.broken) {
            connection->break_connection();
            // Waits until the Client sees its channel closed, so the check at the next checkout
            // sees it too.
            ASSERT_TRUE(eventually([&] { return first.client().is_closed(); }));
        }
        first = PooledClient();
        second = PooledClient();
        // Both are counted as available even when one is unfit: the status is judged when a
        // connection is checked out.
        EXPECT_EQ(pool.status().available, 2u);

        PooledClient next = checkout(pool);
        if (c.reused) {
            EXPECT_EQ(id_of(next), first_id);
            EXPECT_EQ(pool.status().size, 2u);
        } else {
            // The next idle one is taken instead; the bad one is gone.
            EXPECT_EQ(id_of(next), second_id);
            EXPECT_EQ(pool.status().size, 1u);
            EXPECT_TRUE(eventually([&] { return connection->ended.load(); }));
            // A broken connection's task ends on its own through the kill signal, so stopped is
            // only expected for the ones the pool ended.
            if (!c.broken) {
                EXPECT_TRUE(connection->stopped);
            }
        }
        // Closes this case's pool, so its connections do not carry into the next case.
        pool.close();
    }
}

TEST_F(PoolTest, DiscardFreesThePlaceAndStopsTheConnection) {
    Pool pool = make_pool(sized(1));
    PooledClient held = checkout(pool);
    auto connection = factory_->connection(id_of(held));
    auto waiting = get_later(pool);
    ASSERT_TRUE(eventually([&] { return pool.status().waiting == 1; }));

    held.discard();
    // After discard the checkout is empty, and its place goes to the waiting checkout, which opens
    // a new connection.
    EXPECT_FALSE(held);
    ASSERT_EQ(waiting.wait_for(kWatchdog), std::future_status::ready);
    auto next = waiting.get();
    ASSERT_TRUE(next);
    EXPECT_NE(id_of(*next), connection->id);
    EXPECT_TRUE(eventually([&] { return connection->ended.load(); }));
    // The discarded connection's task was stopped by the pool, not ended by a break.
    EXPECT_TRUE(connection->stopped);
    EXPECT_EQ(pool.status().size, 1u);
}

// A transaction-mode pooler forwards a CancelRequest only for a client still
// connected to it: a connection dropped while one is on its way keeps its
// socket until the request is over. Its place is free at once.
TEST_F(PoolTest, ADiscardedConnectionStaysOpenUntilItsCancelRequestIsOver) {
    Pool pool = make_pool(sized(1));
    PooledClient held = checkout(pool);
    auto connection = factory_->connection(id_of(held));
    std::optional<CancelInFlight> cancel;
    // While this cancel is alive the discarded connection's task is kept running, even though its
    // place is already given away.
    cancel.emplace(held.give_up_ticket());
    auto waiting = get_later(pool);
    ASSERT_TRUE(eventually([&] { return pool.status().waiting == 1; }));

    held.discard();
    ASSERT_EQ(waiting.wait_for(kWatchdog), std::future_status::ready);
    auto next = waiting.get();
    ASSERT_TRUE(next);
    EXPECT_NE(id_of(*next), connection->id);
    EXPECT_FALSE(connection->stopped);
    EXPECT_FALSE(connection->ended);

    // Ending the cancel lets the pool stop the connection.
    cancel.reset();
    EXPECT_TRUE(eventually([&] { return connection->ended.load(); }));
    EXPECT_TRUE(connection->stopped);
}

TEST_F(PoolTest, ACheckoutThatOutlivesItsPoolDropsItsConnection) {
    std::shared_ptr<FakeConnection> connection;
    PooledClient orphan;
    {
        Pool pool = make_pool(sized(1));
        orphan = checkout(pool);
        connection = factory_->connection(id_of(orphan));
        // Drops the fixture's handle. The local pool goes at the end of this block, while the
        // checkout still holds its connection.
        pools_.clear();
    }
    // Returning a checkout whose pool is gone stops its connection instead of leaving its task
    // running.
    orphan = PooledClient();
    EXPECT_TRUE(eventually([&] { return connection->ended.load(); }));
    EXPECT_TRUE(connection->stopped);
}

TEST_F(PoolTest, ReleasingAPinnedCheckoutFollowsTheServersStatus) {
    struct Case {
        const char* name;
        char status;
        bool broken;
        bool kept;
        int requests;  // ROLLBACK only inside a block
    };
    // 'I' goes straight back to the pool. 'T' and 'E' send a ROLLBACK, which fails here because
    // the fake never answers, so the connection is dropped. An unknown byte or a closed connection
    // is dropped without sending anything.
    const Case cases[] = {
        {"idle: back to the pool, nothing sent", 'I', false, true, 0},
        // The fake answers nothing, so the ROLLBACK fails.
        {"in a block, ROLLBACK fails", 'T', false, false, 1},
        {"in a failed block, ROLLBACK fails", 'E', false, false, 1},
        {"unknown status", 'X', false, false, 0},
        {"I/O task ended", 'I', true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool = make_pool(sized(1));
        PooledClient pinned = checkout(pool);
        auto connection = factory_->connection(id_of(pinned));
        connection->status->store(c.status);
        if (c.broken) {
            connection->break_connection();
            ASSERT_TRUE(eventually([&] { return pinned.client().is_closed(); }));
        }
        rt_.block_on(release_pinned(std::move(pinned)));
        EXPECT_EQ(pool.status().size, c.kept ? 1u : 0u);
        EXPECT_EQ(pool.status().available, c.kept ? 1u : 0u);
        // The request count shows whether a ROLLBACK was sent.
        EXPECT_EQ(connection->requests, c.requests);
        if (!c.kept) {
            EXPECT_TRUE(eventually([&] { return connection->ended.load(); }));
        }
        pool.close();
    }
    // release_pinned must accept an empty PooledClient and return without any effect.
    rt_.block_on(release_pinned(PooledClient()));
}

// ---- recycle checks -----------------------------------------------------

TEST(LifetimeJitter, IsAFixedFactorInTheTenPercentBand) {
    // The factor is fixed by its argument alone: the same input always gives the same value.
    EXPECT_DOUBLE_EQ(lifetime_jitter(0), 1.0766621616427285);
    EXPECT_DOUBLE_EQ(lifetime_jitter(1), 1.0133123150344563);
    EXPECT_DOUBLE_EQ(lifetime_jitter(1'000'000'000), 0.9646490987115539);
    EXPECT_DOUBLE_EQ(lifetime_jitter(std::numeric_limits<std::uint64_t>::max()), 1.078788584056637);
    double low = 2.0;
    double high = 0.0;
    for (std::uint64_t e = 0; e < 100'000; ++e) {
        // 100000 inputs spaced 7919 apart. Their factors must stay in [0.9, 1.1) and come within
        // 0.005 of both ends.
        const double f = lifetime_jitter(e * 7'919);
        low = std::min(low, f);
        high = std::max(high, f);
    }
    EXPECT_GE(low, 0.9);
    EXPECT_LT(high, 1.1);
    EXPECT_LT(low, 0.905);  // the whole band is used
    EXPECT_GT(high, 1.095);
}

TEST(RecycleLimits, OnlyPositiveSecondsSetALimit) {
    struct Case {
        std::optional<double> seconds;
        std::optional<std::chrono::nanoseconds> limit;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {0.0, std::nullopt},
        {-5.0, std::nullopt},
        {std::nan(""), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {1e300, std::nullopt},
        {60.0, std::chrono::nanoseconds(60s)},
        {0.25, std::chrono::nanoseconds(250ms)},
    };
    for (const Case& c : cases) {
        const RecycleLimits limits = RecycleLimits::from_seconds(c.seconds, c.seconds);
        EXPECT_EQ(limits.max_lifetime, c.limit) << (c.seconds ? *c.seconds : -1);
        EXPECT_EQ(limits.max_idle, c.limit) << (c.seconds ? *c.seconds : -1);
    }
    // Given at all, even as 0, the lifetime check is registered; its limits
    // are then unset and it never recycles anything.
    EXPECT_EQ(pre_recycle_hooks(std::nullopt, std::nullopt).size(), 1u);
    EXPECT_EQ(pre_recycle_hooks(0.0, std::nullopt).size(), 2u);
    EXPECT_EQ(pre_recycle_hooks(std::nullopt, -1.0).size(), 2u);
}

TEST(RecycleLimits, EachConnectionGetsItsOwnLifetimeWithinTenPercent) {
    const Clock::time_point epoch = Clock::now();
    RecycleLimits limits{std::chrono::nanoseconds(60s), std::nullopt, epoch};
    std::set<std::int64_t> distinct;
    for (int i = 0; i < 200; ++i) {
        // Creation times 37 ms apart; each gets 60 s scaled by a factor in [0.9, 1.1), so between
        // 54 s and 66 s.
        const Clock::time_point created = epoch + std::chrono::milliseconds(i * 37);
        const auto lifetime = connection_lifetime(limits, created);
        ASSERT_TRUE(lifetime);
        EXPECT_GE(*lifetime, 54s);
        EXPECT_LT(*lifetime, 66s);
        EXPECT_EQ(connection_lifetime(limits, created), lifetime);  // always the same one
        distinct.insert(lifetime->count());
    }
    // More than 190 of 200 lifetimes must be distinct, so connections opened together do not all
    // expire together.
    EXPECT_GT(distinct.size(), 190u);
    // Created before the epoch counts as created at it.
    EXPECT_EQ(connection_lifetime(limits, epoch - 5s), connection_lifetime(limits, epoch));
    EXPECT_FALSE(connection_lifetime(RecycleLimits{std::nullopt, 10s, epoch}, epoch));
    // Too long to ever be reached: no limit.
    EXPECT_FALSE(connection_lifetime(RecycleLimits{std::chrono::nanoseconds::max(), std::nullopt, epoch}, epoch));
}

TEST(RecycleLimits, LifetimeAndIdleChecks) {
    const Clock::time_point epoch = Clock::now();
    const Clock::time_point created = epoch + 3s;
    // The jittered lifetime of a connection created 3 s after the epoch. The cases below are
    // measured against it.
    const auto lifetime = *connection_lifetime(RecycleLimits{std::chrono::nanoseconds(60s), std::nullopt, epoch},
                                               created);
    struct Case {
        const char* name;
        std::optional<std::chrono::nanoseconds> max_lifetime;
        std::optional<std::chrono::nanoseconds> max_idle;
        std::optional<Clock::time_point> last_reused;
        Clock::time_point now;
        bool recycled;
    };
    // Both limits are strict: at exactly the lifetime or exactly max_idle nothing is recycled, and
    // 1 ns more recycles. Idle time counts from the last reuse, or from creation if there was
    // none; the lifetime always counts from creation.
    const Case cases[] = {
        {"no limits", std::nullopt, std::nullopt, std::nullopt, created + 1000h, false},
        {"age at the lifetime", 60s, std::nullopt, std::nullopt, created + lifetime, false},
        {"age past the lifetime", 60s, std::nullopt, std::nullopt, created + lifetime + 1ns, true},
        {"reuse does not renew the lifetime", 60s, std::nullopt, created + lifetime, created + lifetime + 1ns, true},
        {"never reused: idle since creation", std::nullopt, 10s, std::nullopt, created + 10s + 1ns, true},
        {"idle exactly max_idle", std::nullopt, 10s, std::nullopt, created + 10s, false},
        {"idle measured from the last reuse", std::nullopt, 10s, created + 5s, created + 14s, false},
        {"idle past max_idle since the last reuse", std::nullopt, 10s, created + 5s, created + 15s + 1ns, true},
        {"clock before creation", 60s, 10s, std::nullopt, created - 1s, false},
        {"idle trips while the lifetime does not", 60s, 10s, std::nullopt, created + 11s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecycleLimits limits{c.max_lifetime, c.max_idle, epoch};
        // The reuse count is 1 exactly when a reuse time is given, matching what a real checkout
        // would record.
        const ConnectionMetrics metrics{created, c.last_reused, c.last_reused ? 1u : 0u};
        const auto verdict = check_lifetime_idle(limits, metrics, c.now);
        EXPECT_EQ(verdict.has_value(), c.recycled);
        if (verdict) {
            EXPECT_EQ(*verdict, "django_zun pool: connection exceeded max_lifetime/max_idle, recycling");
        }
    }
}

TEST(ReturnState, NamesTheStatusOfAConnectionThatCannotBeReused) {
    struct Case {
        char status;
        bool closed;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {'I', false, std::nullopt},
        {'T', false, "django_zun pool: connection returned in InTrans state, discarding"},
        {'E', false, "django_zun pool: connection returned in InError state, discarding"},
        {'?', false, "django_zun pool: connection returned in Unknown state, discarding"},
        {'I', true, "django_zun pool: connection returned in Unknown state, discarding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.status) + (c.closed ? " closed" : ""));
        auto [sender, receiver] = wire::make_request_channel();
        auto status = wire::ReadyStatusCell::create(c.status);
        wire::Client client(std::move(sender), wire::SslMode::Disable, wire::SslNegotiation::Postgres, 1, 0, status);
        // Replacing the receiver destroys the receiving end, so the Client sees a closed
        // connection. Then even status 'I' reports Unknown.
        if (c.closed) receiver = wire::RequestReceiver();
        EXPECT_EQ(check_return_state(client), c.message);
    }
}

TEST_F(PoolTest, IdleAndLifetimeLimitsReplaceConnectionsAtCheckout) {
    struct Case {
        const char* name;
        std::optional<double> max_lifetime;
        std::optional<double> max_idle;
        bool replaced;
    };
    // A nanosecond has always passed by the next checkout; an hour never has.
    const Case cases[] = {
        {"idle limit passed", std::nullopt, 1e-9, true},
        {"lifetime passed", 1e-9, std::nullopt, true},
        {"idle limit not reached", std::nullopt, 3600.0, false},
        {"lifetime not reached", 3600.0, std::nullopt, false},
        {"limits given as 0", 0.0, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool = make_pool(sized(1), pre_recycle_hooks(c.max_lifetime, c.max_idle));
        int first_id = 0;
        std::shared_ptr<FakeConnection> first;
        {
            PooledClient one = checkout(pool);
            first_id = id_of(one);
            first = factory_->connection(first_id);
        }
        std::this_thread::sleep_for(1ms);
        PooledClient two = checkout(pool);
        EXPECT_EQ(id_of(two) != first_id, c.replaced);
        // A replaced connection does not grow the pool: the old one is removed as the new one is
        // added.
        EXPECT_EQ(pool.status().size, 1u);
        if (c.replaced) {
            EXPECT_TRUE(eventually([&] { return first->stopped.load(); }));
        }
        two = PooledClient();
        pool.close();
    }
}

// ---- close --------------------------------------------------------------

TEST_F(PoolTest, CloseWakesWaitersAndDropsConnections) {
    Pool pool = make_pool(sized(2));
    PooledClient held = checkout(pool);
    PooledClient idle = checkout(pool);
    auto idle_connection = factory_->connection(id_of(idle));
    auto held_connection = factory_->connection(id_of(held));
    idle = PooledClient();
    // other takes back the connection idle just returned, so both places are held when the waiter
    // queues.
    PooledClient other = checkout(pool);  // takes the idle one back
    EXPECT_EQ(id_of(other), idle_connection->id);
    auto waiter_two = get_later(pool);
    ASSERT_TRUE(eventually([&] { return pool.status().waiting == 1; }));

    pool.close();
    EXPECT_TRUE(pool.is_closed());
    ASSERT_EQ(waiter_two.wait_for(kWatchdog), std::future_status::ready);
    auto woken = waiter_two.get();
    ASSERT_FALSE(woken);
    // Closing wakes the waiting checkout with a Closed error instead of leaving it queued.
    EXPECT_EQ(woken.error().kind(), PoolErrorKind::Closed);
    EXPECT_EQ(woken.error().to_string(), "Pool has been closed");

    auto after = get(pool);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().to_string(), "Pool has been closed");

    // Connections in use are dropped as they come back.
    EXPECT_EQ(pool.status().size, 2u);
    held = PooledClient();
    EXPECT_EQ(pool.status().size, 1u);
    other = PooledClient();
    EXPECT_EQ(pool.status().size, 0u);
    EXPECT_EQ(pool.status().available, 0u);
    EXPECT_TRUE(eventually([&] { return held_connection->stopped && idle_connection->stopped; }));
    // A second close must change nothing.
    pool.close();  // again: nothing happens
}

TEST_F(PoolTest, CloseDropsIdleConnectionsAtOnce) {
    Pool pool = make_pool(sized(3));
    std::vector<std::shared_ptr<FakeConnection>> connections;
    {
        std::vector<PooledClient> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(checkout(pool));
            connections.push_back(factory_->connection(id_of(held.back())));
        }
    }
    EXPECT_EQ(pool.status().available, 3u);
    pool.close();
    // Idle connections leave the pool at once on close, not at some later checkout.
    EXPECT_EQ(pool.status().size, 0u);
    for (const auto& c : connections) EXPECT_TRUE(eventually([&] { return c->stopped.load(); }));
}

// ---- creation -----------------------------------------------------------

// ---- what a closed pool ends at its close's bound -----------------------

TEST_F(PoolTest, AtTheBoundAClosedPoolEndsTheCheckoutsGivenUp) {
    Pool pool = make_pool(sized(4));
    PooledClient given_up = checkout(pool);
    PooledClient kept = checkout(pool);
    PooledClient again = checkout(pool);
    PooledClient given_up_again = checkout(pool);
    auto given_up_connection = factory_->connection(id_of(given_up));
    auto kept_connection = factory_->connection(id_of(kept));
    auto again_connection = factory_->connection(id_of(again));
    auto given_up_again_connection = factory_->connection(id_of(given_up_again));
    // A ticket of an earlier checkout of a connection ends nothing, and,
    // given up after the current one was, does not undo that.
    const auto next_checkout = [this, &pool](PooledClient& held) {
        // Takes the ticket of the current checkout, returns the connection and checks it out
        // again. Every other place is held, so the same connection comes back under a new
        // checkout.
        GiveUpTicket earlier = held.give_up_ticket();
        const int id = id_of(held);
        held = PooledClient();
        held = checkout(pool);
        EXPECT_EQ(id_of(held), id);
        return earlier;
    };
    GiveUpTicket earlier = next_checkout(again);
    // A ticket from the earlier checkout of again is given up: this ends nothing.
    earlier.give_up();
    given_up.give_up_ticket().give_up();
    GiveUpTicket earlier_than_given_up = next_checkout(given_up_again);
    given_up_again.give_up_ticket().give_up();
    // Given up after the current ticket was, the older ticket does not undo the current one.
    earlier_than_given_up.give_up();

    pool.close();
    // Only the two connections whose current checkout was given up are ended when end_given_up
    // runs.
    EXPECT_EQ(pool.end_given_up().size(), 2u);
    EXPECT_TRUE(eventually([&] { return given_up_connection->stopped.load(); }));
    EXPECT_TRUE(eventually([&] { return given_up_again_connection->stopped.load(); }));
    EXPECT_FALSE(kept_connection->stopped);
    EXPECT_FALSE(again_connection->stopped);
    // Past the bound, a checkout given up is ended at once.
    kept.give_up_ticket().give_up();
    EXPECT_TRUE(eventually([&] { return kept_connection->stopped.load(); }));
    EXPECT_FALSE(again_connection->stopped);
}

TEST_F(PoolTest, AfterTheDropsBoundEveryConnectionStillInUseEnds) {
    Pool pool = make_pool(sized(2));
    PooledClient held = checkout(pool);
    auto held_connection = factory_->connection(id_of(held));
    pool.close();
    // Once 10 ms have passed since this call, every connection still in use is stopped, given up
    // or not.
    pool.end_all_after(10ms);
    EXPECT_TRUE(eventually([&] { return held_connection->stopped.load(); }));
    held = PooledClient();
    // The stopped connection leaves the pool when its checkout is returned.
    EXPECT_EQ(pool.status().size, 0u);
}

TEST_F(PoolTest, FactoryFailuresBecomeTheCreationTextAndFreeThePlace) {
    struct Case {
        const char* name;
        FakeFactory::Mode mode;
        std::string text;
        std::string driver_text;
    };
    // An error result and an exception escaping the factory both become Backend pool errors. Their
    // messages differ: "error connecting to server" for the error, "error communicating with the
    // server" plus the exception's text for the throw.
    const Case cases[] = {
        {"error", FakeFactory::Mode::Fail, "Error occurred while creating a new object: error connecting to server",
         "pool error: Error occurred while creating a new object: error connecting to server -> server unreachable"},
        {"failure escaping the factory", FakeFactory::Mode::Throw,
         "Error occurred while creating a new object: error communicating with the server",
         "pool error: Error occurred while creating a new object: error communicating with the server -> "
         "connection factory failed: factory blew up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool = make_pool(sized(1));
        factory_->mode = c.mode;
        auto failed = get(pool);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), PoolErrorKind::Backend);
        EXPECT_EQ(failed.error().to_string(), c.text);
        EXPECT_EQ(pool_driver_error(std::move(failed).error()).message, c.driver_text);
        // Size 0 shows the failed creation freed its place, which the checkout after the switch
        // back to Open relies on.
        EXPECT_EQ(pool.status().size, 0u);

        // The failed creation left its place free.
        factory_->mode = FakeFactory::Mode::Open;
        PooledClient ok = checkout(pool);
        EXPECT_TRUE(ok);
        EXPECT_EQ(pool.status().size, 1u);
        ok = PooledClient();
        pool.close();
    }
}

TEST_F(PoolTest, CreationLimitStopsASlowConnect) {
    PoolSettings settings = sized(1);
    // The factory hangs, so the 50 ms creation limit is what ends the checkout.
    settings.create_timeout = 50ms;
    Pool pool = make_pool(settings);
    factory_->mode = FakeFactory::Mode::Hang;
    auto failed = get(pool);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), PoolErrorKind::CreateTimeout);
    EXPECT_EQ(failed.error().to_string(), "Timeout occurred while creating a new object");
    // The limit cancelled the factory's wait rather than only abandoning its result.
    EXPECT_TRUE(eventually([&] { return factory_->creations_stopped == 1; }));

    factory_->mode = FakeFactory::Mode::Open;
    PooledClient ok = checkout(pool);
    EXPECT_TRUE(ok);
}

TEST_F(PoolTest, AConnectionOpenedWhileClosingDoesNotJoin) {
    Pool pool = make_pool(sized(1));
    factory_->mode = FakeFactory::Mode::Gated;
    auto gate = factory_->gates(1);
    auto pending = get_later(pool);
    // Waits until the creation is blocked on its gate before closing.
    ASSERT_TRUE(eventually([&] { return factory_->calls == 1; }));
    pool.close();

    // The checkout does not wait for the creation to end.
    ASSERT_EQ(pending.wait_for(kWatchdog), std::future_status::ready);
    auto late = pending.get();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), PoolErrorKind::Closed);
    // This factory goes on past its stopped wait and opens its connection
    // all the same: nobody takes it, and its task is stopped.
    ASSERT_TRUE(eventually([&] { return factory_->connection(1) != nullptr; }));
    // The connection opened after the close never joins the pool: its task is stopped.
    EXPECT_TRUE(eventually([&] { return factory_->connection(1)->stopped.load(); }));
    EXPECT_EQ(pool.status().size, 0u);
}

TEST_F(PoolTest, CloseGivesUpEveryConnectionBeingOpened) {
    // Without a creation limit a silent server holds a creation for ever:
    // the warm-up's and those behind waiting checkouts, blocking or not.
    Pool pool = make_pool(sized(4));
    factory_->mode = FakeFactory::Mode::Hang;
    // Two warm-up creations plus one spawned checkout and one blocking checkout make four
    // creations, all hanging.
    spawn_warm_pool(rt_, pool, 2);
    auto on_the_runtime = get_later(pool);
    auto blocking = std::async(std::launch::async, [&] { return get(pool); });
    ASSERT_TRUE(eventually([&] { return factory_->calls == 4; }));

    pool.close();
    for (auto* waiter : {&on_the_runtime, &blocking}) {
        ASSERT_EQ(waiter->wait_for(kWatchdog), std::future_status::ready);
        auto woken = waiter->get();
        ASSERT_FALSE(woken);
        EXPECT_EQ(woken.error().kind(), PoolErrorKind::Closed);
    }
    // Each of the four hanging waits was cancelled by the close.
    EXPECT_TRUE(eventually([&] { return factory_->creations_stopped == 4; }));
    EXPECT_EQ(pool.status().size, 0u);
    EXPECT_FALSE(get(pool));
    // A checkout after the close fails without asking the factory for another connection.
    EXPECT_EQ(factory_->calls, 4);
}

TEST_F(PoolTest, ClosingAsConnectionsGetOpenedLeavesNoneBehind) {
    // The creations end on the workers while the close runs here: each
    // connection lands in the pool before the close, or is refused and
    // stopped after it, whichever side wins.
    factory_->mode = FakeFactory::Mode::Open;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        Pool pool = make_pool(sized(4));
        spawn_warm_pool(rt_, pool, 3);
        auto pending = get_later(pool);
        // Odd rounds sleep round × 10 µs so the close lands at varying points of the warm-up.
        if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
        pool.close();
        ASSERT_EQ(pending.wait_for(kWatchdog), std::future_status::ready);
        {
            // One that got through is dropped as it goes back.
            auto got = pending.get();
            if (!got) EXPECT_EQ(got.error().kind(), PoolErrorKind::Closed);
        }
        // However the race went, no connection stays in the pool and no I/O task keeps running.
        EXPECT_TRUE(eventually([&] { return pool.status().size == 0 && factory_->live() == 0; }));
        // Drops the fixture's handle before the next round makes a new pool.
        pools_.clear();
    }
}

// ---- driver settings and warm-up ----------------------------------------

TEST(DriverPoolSettings, LimitsFollowTheDriverArguments) {
    struct Case {
        const char* name;
        std::optional<double> wait;
        std::optional<double> connect;
        bool provider;
        std::optional<std::chrono::nanoseconds> wait_limit;
        std::optional<std::chrono::nanoseconds> create_limit;
    };
    // A wait of 0 sets no wait limit. The creation limit exists only with a provider: 30 s by
    // default, or connect_timeout when it is positive.
    const Case cases[] = {
        {"defaults", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
        {"wait 0 is no limit", 0.0, std::nullopt, false, std::nullopt, std::nullopt},
        {"wait 2.5", 2.5, std::nullopt, false, 2500ms, std::nullopt},
        {"connect_timeout alone sets no creation limit", std::nullopt, 5.0, false, std::nullopt, std::nullopt},
        {"provider without connect_timeout", std::nullopt, std::nullopt, true, std::nullopt, 30s},
        {"provider with connect_timeout 0", std::nullopt, 0.0, true, std::nullopt, 30s},
        {"provider with connect_timeout", std::nullopt, 5.0, true, std::nullopt, 5s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first argument becomes max_size unchanged.
        const PoolSettings settings = driver_pool_settings(7, c.wait, c.connect, c.provider);
        EXPECT_EQ(settings.max_size, 7u);
        EXPECT_EQ(settings.wait_timeout, c.wait_limit);
        EXPECT_EQ(settings.create_timeout, c.create_limit);
    }
}

TEST(WarmUpCount, IsTheMinimumOfMinSizeOrFourAndPoolSize) {
    // Without a minimum the count is 4, capped at the pool size. A given minimum is also capped at
    // the pool size.
    EXPECT_EQ(warm_up_count(std::nullopt, 100), 4u);
    EXPECT_EQ(warm_up_count(std::nullopt, 2), 2u);
    EXPECT_EQ(warm_up_count(0, 100), 0u);
    EXPECT_EQ(warm_up_count(10, 3), 3u);
    EXPECT_EQ(warm_up_count(7, 100), 7u);
    EXPECT_EQ(warm_up_count(5, 0), 0u);
}

TEST_F(PoolTest, WarmUpOpensItsConnectionsConcurrentlyAndLeavesThemIdle) {
    Pool pool = make_pool(sized(10));
    factory_->mode = FakeFactory::Mode::Gated;
    auto gates = factory_->gates(4);
    spawn_warm_pool(rt_, pool, warm_up_count(std::nullopt, 10));
    // All four are being opened at once before any of them is ready.
    ASSERT_TRUE(eventually([&] { return factory_->calls == 4; }));
    for (auto& gate : gates) gate.send(true);
    // Once the gates open, the warm-up leaves all four idle, none checked out.
    EXPECT_TRUE(eventually([&] { return pool.status().available == 4; }));
    EXPECT_EQ(pool.status().size, 4u);
    EXPECT_EQ(factory_->opened, 4);
}

TEST_F(PoolTest, WarmUpIgnoresFailures) {
    Pool pool = make_pool(sized(4));
    factory_->mode = FakeFactory::Mode::Fail;
    // Warming awaits every creation: three failures leave an empty pool, with no error raised.
    rt_.block_on(warm_pool(pool, 3));
    EXPECT_EQ(factory_->calls, 3);
    EXPECT_EQ(pool.status().size, 0u);
    pool.close();
    rt_.block_on(warm_pool(pool, 2));  // a closed pool: nothing is opened
    // Warming a closed pool makes no factory call.
    EXPECT_EQ(factory_->calls, 3);
}

}  // namespace
}  // namespace zun::core
