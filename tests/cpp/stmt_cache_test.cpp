/*
 * Drives StmtCache and prepare_statement against FakeConnection, whose prepares can be made to
 * fail, throw, yield or wait until the test answers them, and which records each statement name it
 * closes. start spawns each operation on an io_context, and its WireResult or escaped exception
 * lands in a shared Outcome; run drives one operation to its end on its own context. The cache
 * tests step the context with poll between release calls, so the test fixes the order in which
 * prepares start and finish. The prepare_statement tests show how StmtGate's threshold and
 * prepared_max decide whether a use gets a one-shot statement, a cached one, or empties the cache.
 */
#include "common/oneshot.hpp"
#include "core/statements/prepare_statement.hpp"
#include "core/statements/stmt_cache.hpp"
#include "core/statements/stmt_gate.hpp"
#include "wire/errors/error.hpp"
#include "wire/types/statement.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zun::core {
namespace {

namespace asio = boost::asio;
using wire::Statement;
using wire::WireResult;

// Succeed and Fail turn into a WireResult; Throw makes prepare raise an exception, covering
// failures that escape as exceptions rather than as errors.
enum class Verdict { Succeed, Fail, Throw };

// One server connection as the cache sees it: prepares that can be made to
// fail or to wait for the test, and the Close of every statement dropped.
class FakeConnection final : public wire::StatementCloser,
                             public std::enable_shared_from_this<FakeConnection> {
public:
    // Atomic because the last test runs the context on four threads. Each prepare's number n names
    // its statement s<n>, so s3 is the third prepare started on this connection.
    std::atomic<int> prepares{0};
    bool fail = false;   // prepares fail at once
    bool hold = false;   // prepares wait for release()
    int yields = 0;      // times a prepare yields to other tasks before answering

    // Locked because a statement's last copy can be dropped on any thread that runs the context.
    void close_statement(std::string_view name) noexcept override {
        std::lock_guard lock(mutex_);
        closed_.emplace_back(name);
    }

    std::vector<std::string> closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    bool was_closed(std::string_view name) const {
        const auto names = closed();
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    std::size_t held() const { return held_.size(); }

    // Answers the oldest prepare still waiting.
    void release(Verdict verdict) {
        // An ASSERT in a void function returns at once, so an empty queue fails the test without
        // popping anything.
        ASSERT_FALSE(held_.empty());
        held_.front().send(Verdict(verdict));
        held_.pop_front();
    }

    // Takes its number before any wait, so names follow start order, not finish order. fail is
    // read when the prepare starts; a held prepare's verdict comes from release. A sender dropped
    // without a value yields an empty receive, and the prepare then fails as closed.
    asio::awaitable<WireResult<Statement>> prepare() {
        const int n = ++prepares;
        Verdict verdict = fail ? Verdict::Fail : Verdict::Succeed;
        if (hold) {
            auto [tx, rx] = make_oneshot<Verdict>();
            held_.push_back(std::move(tx));
            verdict = (co_await rx.receive()).value_or(Verdict::Fail);
        }
        // Each post resumes the coroutine later on the executor, so other tasks run between the
        // start and the answer. With several threads this widens the window in which other misses
        // arrive.
        for (int i = 0; i < yields; ++i)
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (verdict == Verdict::Throw) throw std::runtime_error("prepare blew up");
        if (verdict == Verdict::Fail) co_return wire::Error::closed();
        // The statement is given a weak pointer to the connection rather than a shared one.
        co_return Statement::create(weak_from_this(), fmt::format("s{}", n), {}, {});
    }

    // What the cache is given to prepare a text on this connection.
    auto preparer() {
        // The captured shared_ptr keeps the connection alive for as long as the preparer or a
        // prepare it started exists.
        return [self = shared_from_this()] { return self->prepare(); };
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> closed_;
    std::deque<OneshotSender<Verdict>> held_;
};

// The end of one started operation, filled in when it completes.
struct Outcome {
    std::optional<WireResult<Statement>> result;
    std::exception_ptr failure;

    bool done() const { return result.has_value() || failure != nullptr; }
    std::string name() const {
        if (!result || !*result) return "<none>";
        return std::string((**result).name());
    }
    bool failed_with_error() const { return result && !*result; }
};

// Writes the result only on normal completion. An escaped exception skips the emplace and goes to
// start's completion handler instead, so at most one of the two fields is set.
asio::awaitable<void> store(asio::awaitable<WireResult<Statement>> op, std::shared_ptr<Outcome> out) {
    out->result.emplace(co_await std::move(op));
}

std::shared_ptr<Outcome> start(asio::io_context& io, asio::awaitable<WireResult<Statement>> op) {
    auto out = std::make_shared<Outcome>();
    // The handler shares ownership of the Outcome, so the Outcome stays valid whether the caller
    // or the finished operation lets go first.
    asio::co_spawn(io, store(std::move(op), out), [out](std::exception_ptr failure) {
        if (failure) out->failure = failure;
    });
    return out;
}

// Runs the operation to its end on a fresh context.
WireResult<Statement> run(asio::awaitable<WireResult<Statement>> op) {
    asio::io_context io;
    auto out = start(io, std::move(op));
    // The result is read below without a check, so run is only used where nothing waits for
    // release.
    io.run();
    if (out->failure) std::rethrow_exception(out->failure);
    return std::move(*out->result);
}

std::string name_of(const WireResult<Statement>& result) {
    return result ? std::string(result->name()) : "<error>";
}

struct StmtCacheTest : ::testing::Test {
    // Members are destroyed in reverse order: io goes first, then cache, and conn last, so the
    // cache's closes on destruction still reach a live connection.
    std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
    StmtCache cache;
    asio::io_context io;

    std::shared_ptr<Outcome> get(std::string_view sql) {
        // Only starts the operation; the test must poll io before it makes any progress.
        return start(io, cache.get_or_prepare(sql, conn->preparer()));
    }
};

TEST_F(StmtCacheTest, MissPreparesThenHitsReuseTheStatement) {
    const auto first = run(cache.get_or_prepare("SELECT 1", conn->preparer()));
    EXPECT_EQ(name_of(first), "s1");
    EXPECT_EQ(cache.size(), 1u);

    const auto again = run(cache.get_or_prepare("SELECT 1", conn->preparer()));
    EXPECT_EQ(name_of(again), "s1");
    EXPECT_EQ(conn->prepares, 1);

    const auto other = run(cache.get_or_prepare("SELECT 2", conn->preparer()));
    EXPECT_EQ(name_of(other), "s2");
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(conn->closed().empty());
}

TEST_F(StmtCacheTest, ConcurrentMissesOfOneTextShareOnePrepare) {
    conn->hold = true;
    // All four gets are spawned before the first poll, which runs each one until it waits; a2 and
    // a3 wait behind a1's prepare instead of starting their own.
    auto a1 = get("SELECT a");
    auto a2 = get("SELECT a");
    auto b = get("SELECT b");
    auto a3 = get("SELECT a");
    io.poll();
    EXPECT_EQ(conn->prepares, 2);  // one per text
    EXPECT_EQ(cache.size(), 0u);   // nothing cached while prepares are in flight

    // release answers the oldest held prepare, which belongs to SELECT a because it started first.
    conn->release(Verdict::Succeed);  // SELECT a
    io.poll();
    EXPECT_EQ(a1->name(), "s1");
    EXPECT_EQ(a2->name(), "s1");
    EXPECT_EQ(a3->name(), "s1");
    EXPECT_FALSE(b->done());
    EXPECT_EQ(cache.size(), 1u);

    conn->release(Verdict::Succeed);
    io.poll();
    EXPECT_EQ(b->name(), "s2");
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(conn->prepares, 2);
}

TEST_F(StmtCacheTest, FailedPrepareGoesToItsCallerAndTheNextWaiterPreparesAgain) {
    conn->hold = true;
    auto first = get("SELECT x");
    auto second = get("SELECT x");
    auto third = get("SELECT x");
    io.poll();
    // Three callers of one text, yet only one prepare is waiting.
    ASSERT_EQ(conn->held(), 1u);

    conn->release(Verdict::Fail);
    io.poll();
    ASSERT_TRUE(first->failed_with_error());
    EXPECT_EQ(first->result->error().kind(), wire::ErrorKind::Closed);
    EXPECT_FALSE(second->done());
    EXPECT_EQ(conn->prepares, 2);  // the second caller now prepares
    EXPECT_EQ(cache.size(), 0u);

    conn->release(Verdict::Succeed);
    io.poll();
    // The retry was the connection's second prepare, hence s2; third then shares it rather than
    // preparing again.
    EXPECT_EQ(second->name(), "s2");
    EXPECT_EQ(third->name(), "s2");
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(conn->prepares, 2);
}

TEST_F(StmtCacheTest, EveryWaiterOfARepeatedlyFailingTextGetsItsOwnError) {
    conn->hold = true;
    std::vector<std::shared_ptr<Outcome>> outs;
    for (int i = 0; i < 3; ++i) outs.push_back(get("SELEC oops"));
    // Each release fails the current leader, and the next poll lets the next waiter start its own
    // prepare. Three waiters therefore make three prepares, and each gets its own error.
    for (int i = 0; i < 3; ++i) {
        io.poll();
        conn->release(Verdict::Fail);
    }
    io.poll();
    for (const auto& out : outs) EXPECT_TRUE(out->failed_with_error());
    EXPECT_EQ(conn->prepares, 3);
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(StmtCacheTest, FailureEscapingThePrepareLetsAWaiterTakeOver) {
    conn->hold = true;
    auto leader = get("SELECT t");
    auto waiter = get("SELECT t");
    io.poll();
    conn->release(Verdict::Throw);
    io.poll();
    // The exception reaches only the leader's completion handler. The waiter stays queued and then
    // starts the second prepare.
    EXPECT_TRUE(leader->failure != nullptr);
    EXPECT_FALSE(waiter->done());

    conn->release(Verdict::Succeed);
    io.poll();
    EXPECT_EQ(waiter->name(), "s2");
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(StmtCacheTest, FailedPrepareIsNotCached) {
    conn->fail = true;
    EXPECT_FALSE(run(cache.get_or_prepare("SELECT 1", conn->preparer())));
    EXPECT_EQ(cache.size(), 0u);
    conn->fail = false;
    // The failed attempt was prepare 1, so the retry is named s2.
    EXPECT_EQ(name_of(run(cache.get_or_prepare("SELECT 1", conn->preparer()))), "s2");
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(StmtCacheTest, ClearClosesStatementsOnceNobodyHoldsThem) {
    (void)run(cache.get_or_prepare("SELECT 1", conn->preparer()));
    std::optional<WireResult<Statement>> held(run(cache.get_or_prepare("SELECT 2", conn->preparer())));

    // clear drops the cache's hold. s1 has no other holder and is closed at once; s2 stays open
    // while held keeps a copy.
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(conn->closed(), std::vector<std::string>{"s1"});

    held.reset();
    EXPECT_EQ(conn->closed(), (std::vector<std::string>{"s1", "s2"}));

    // s3 shows that SELECT 1 was prepared again after the clear.
    EXPECT_EQ(name_of(run(cache.get_or_prepare("SELECT 1", conn->preparer()))), "s3");
}

TEST_F(StmtCacheTest, StatementPreparedAcrossAClearIsHandedOutButNotCached) {
    conn->hold = true;
    auto before = get("SELECT 1");
    io.poll();
    cache.clear();
    auto after = get("SELECT 1");  // the old prepare is forgotten: a new one starts
    io.poll();
    EXPECT_EQ(conn->prepares, 2);

    conn->release(Verdict::Succeed);
    io.poll();
    EXPECT_EQ(before->name(), "s1");
    // The prepare finished after the clear, so its statement went only to its caller and is closed
    // once before is dropped.
    EXPECT_EQ(cache.size(), 0u);
    before.reset();
    EXPECT_EQ(conn->closed(), std::vector<std::string>{"s1"});

    conn->release(Verdict::Succeed);
    io.poll();
    EXPECT_EQ(after->name(), "s2");
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(StmtCacheTest, ANewInvalidationCountForgetsEveryStatementOnce) {
    (void)run(cache.get_or_prepare("SELECT 1", conn->preparer()));
    cache.forget_if_invalidated(0);  // the count a connection starts with
    EXPECT_EQ(cache.size(), 1u);

    // Any count above the last one seen empties the cache; the starting count of 0 left it
    // unchanged.
    cache.forget_if_invalidated(2);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(conn->closed(), std::vector<std::string>{"s1"});

    EXPECT_EQ(name_of(run(cache.get_or_prepare("SELECT 1", conn->preparer()))), "s2");
    cache.forget_if_invalidated(2);  // seen already
    cache.forget_if_invalidated(1);  // an older count, read before the last one
    EXPECT_EQ(cache.size(), 1u);
    // 3 is newer than 2, so the cache empties again.
    cache.forget_if_invalidated(3);
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(StmtCacheTest, ForgetDropsOnlyTheStatementItNames) {
    const auto first = run(cache.get_or_prepare("SELECT 1", conn->preparer()));
    (void)run(cache.get_or_prepare("SELECT 2", conn->preparer()));
    ASSERT_TRUE(first);

    // forget is given the statement as well as the text, and drops the entry only while the entry
    // still holds that statement.
    cache.forget("SELECT 1", *first);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.find("SELECT 2"));
    EXPECT_FALSE(cache.find("SELECT 1"));

    // Cached again since: a forget of the older statement leaves it.
    EXPECT_EQ(name_of(run(cache.get_or_prepare("SELECT 1", conn->preparer()))), "s3");
    cache.forget("SELECT 1", *first);
    EXPECT_EQ(cache.size(), 2u);
}

TEST_F(StmtCacheTest, CacheEndClosesItsStatements) {
    auto owned = std::make_unique<StmtCache>();
    (void)run(owned->get_or_prepare("SELECT 1", conn->preparer()));
    (void)run(owned->get_or_prepare("SELECT 2", conn->preparer()));
    // Destroying the cache closes both statements in no fixed order, hence the sort.
    owned.reset();
    auto closed = conn->closed();
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(StmtCacheTest, MissesFromSeveralThreadsStillPrepareOnce) {
    conn->yields = 3;
    asio::io_context shared;
    std::vector<std::shared_ptr<Outcome>> outs;
    // All 200 gets of one text are spawned before any thread runs, so the misses race on four
    // threads. The yields keep the single prepare in flight while the others arrive.
    for (int i = 0; i < 200; ++i)
        outs.push_back(start(shared, cache.get_or_prepare("SELECT many", conn->preparer())));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { shared.run(); });
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(conn->prepares, 1);
    EXPECT_EQ(cache.size(), 1u);
    for (const auto& out : outs) EXPECT_EQ(out->name(), "s1");
}

// prepare_statement: the gate decides, the cache keeps, prepared_max caps.

struct PrepareStatementTest : ::testing::Test {
    std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
    StmtCache cache;

    // Uses the fixture's cache and connection unless others are given, which lets one gate be
    // shared across two connections.
    WireResult<Statement> prepare(StmtGate& gate, std::size_t prepared_max, std::string_view sql,
                                  StmtCache* on = nullptr, FakeConnection* via = nullptr) {
        StmtCache& c = on ? *on : cache;
        FakeConnection& f = via ? *via : *conn;
        return run(prepare_statement(gate, prepared_max, c, sql, f.preparer()));
    }
};

TEST_F(PrepareStatementTest, BelowTheThresholdEachUseGetsAOneShotStatement) {
    StmtGate gate(5);
    // With a threshold of 5 the first four uses each prepare a statement that is not cached. Each
    // is closed as soon as the returned result is dropped at the end of its line.
    for (int use = 1; use <= 4; ++use) {
        SCOPED_TRACE(use);
        const std::string name = name_of(prepare(gate, 100, "SELECT 1"));
        EXPECT_EQ(name, fmt::format("s{}", use));
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_TRUE(conn->was_closed(name));  // dropped above, so closed
    }
    // The fifth use reaches the threshold and is cached, and the sixth is a hit, so five prepares
    // are made in all.
    EXPECT_EQ(name_of(prepare(gate, 100, "SELECT 1")), "s5");
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(name_of(prepare(gate, 100, "SELECT 1")), "s5");
    EXPECT_EQ(conn->prepares, 5);
    EXPECT_FALSE(conn->was_closed("s5"));
}

TEST_F(PrepareStatementTest, ThresholdBelowTwoCachesFromTheFirstUse) {
    for (std::uint32_t threshold : {0u, 1u}) {
        SCOPED_TRACE(threshold);
        StmtGate gate(threshold);
        StmtCache fresh;
        auto first = prepare(gate, 100, "SELECT 1", &fresh);
        EXPECT_EQ(fresh.size(), 1u);
        EXPECT_EQ(name_of(prepare(gate, 100, "SELECT 1", &fresh)), name_of(first));
        // With a threshold of 0 or 1 the gate records no texts.
        EXPECT_EQ(gate.counted_texts(), 0u);
    }
}

TEST_F(PrepareStatementTest, CountIsPerDriverAndCachePerConnection) {
    // The gate counts uses of a text across connections, while each cache serves one connection.
    StmtGate gate(3);
    auto other_conn = std::make_shared<FakeConnection>();
    StmtCache other_cache;

    (void)prepare(gate, 100, "SELECT 1");
    (void)prepare(gate, 100, "SELECT 1");
    EXPECT_EQ(cache.size(), 0u);

    // The third use, wherever it runs, is cached there.
    EXPECT_EQ(name_of(prepare(gate, 100, "SELECT 1", &other_cache, other_conn.get())), "s1");
    EXPECT_EQ(other_cache.size(), 1u);
    EXPECT_EQ(cache.size(), 0u);

    // Back on the first connection the text is prepared into its own cache once.
    EXPECT_EQ(name_of(prepare(gate, 100, "SELECT 1")), "s3");
    EXPECT_EQ(name_of(prepare(gate, 100, "SELECT 1")), "s3");
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(conn->prepares, 3);
}

TEST_F(PrepareStatementTest, GrowingPastPreparedMaxEmptiesTheWholeCache) {
    for (std::size_t max : {1u, 2u, 3u}) {
        SCOPED_TRACE(max);
        auto c = std::make_shared<FakeConnection>();
        StmtCache fresh;
        StmtGate gate(0);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < max; ++i)
            names.push_back(name_of(prepare(gate, max, "SELECT " + std::to_string(i), &fresh, c.get())));
        EXPECT_EQ(fresh.size(), max);
        EXPECT_TRUE(c->closed().empty());

        // One more distinct text would push the size past max, so the whole cache is emptied
        // rather than one entry evicted, and every earlier statement is closed.
        auto last = prepare(gate, max, "SELECT last", &fresh, c.get());
        ASSERT_TRUE(last);
        EXPECT_EQ(fresh.size(), 0u);
        auto closed = c->closed();  // in no particular order
        std::sort(closed.begin(), closed.end());
        EXPECT_EQ(closed, names);  // every earlier entry is gone
        EXPECT_FALSE(c->was_closed(last->name()));  // the caller still holds it
        const std::string last_name(last->name());
        { auto dropped = std::move(last); }
        EXPECT_TRUE(c->was_closed(last_name));

        // The next cached use of an evicted text prepares it again.
        EXPECT_EQ(name_of(prepare(gate, max, "SELECT 0", &fresh, c.get())), fmt::format("s{}", max + 2));
        EXPECT_EQ(fresh.size(), 1u);
    }
}

TEST_F(PrepareStatementTest, PreparedMaxZeroLetsTheCacheGrow) {
    StmtGate gate(0);
    // With prepared_max 0 there is no cap, so all fifty texts stay cached and nothing is closed.
    for (int i = 0; i < 50; ++i) (void)prepare(gate, 0, "SELECT " + std::to_string(i));
    EXPECT_EQ(cache.size(), 50u);
    EXPECT_TRUE(conn->closed().empty());
}

TEST_F(PrepareStatementTest, FailedPrepareIsReturnedAndStillCounted) {
    StmtGate gate(2);
    conn->fail = true;
    auto first = prepare(gate, 100, "SELEC 1");  // one-shot, fails
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), wire::ErrorKind::Closed);
    // The failed one-shot use still counted, so the second use goes through the cache.
    EXPECT_EQ(gate.counted_texts(), 1u);

    auto second = prepare(gate, 100, "SELEC 1");  // second use: through the cache
    ASSERT_FALSE(second);
    // The failed prepare was not cached.
    EXPECT_EQ(cache.size(), 0u);

    conn->fail = false;
    // The third prepare on this connection, hence s3, and this time it is cached.
    EXPECT_EQ(name_of(prepare(gate, 100, "SELEC 1")), "s3");
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace zun::core
