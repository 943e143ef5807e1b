// The pooled query and execute operations against the test server: both
// ways of running a statement, the prepare gate and the statement cache as
// the server sees them, error texts and kinds, cancellation through the
// cancel hook, and many operations sharing a small pool.

#include "query_test_support.hpp"

#include "core/runtime/cancel_cell.hpp"
#include "core/operations/query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zun::test {
namespace {

using namespace std::chrono_literals;
using core::DriverErrorKind;
using core::QueryOutcome;

// Polls `done` every 5 ms until it returns true or the watchdog deadline passes. It returns false
// only on timeout, so callers wrap it in ASSERT_TRUE and a server that never reaches the awaited
// state fails the test instead of hanging it. After each sleep the predicate is checked again
// before the deadline is tested.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kOperationWatchdog;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The fixture lets each test pick the prepared or the one-shot road with a bool. The prepared road
// always goes through the fixture's shared gate_, so uses of a text add up across calls within one
// test.
class QueryTest : public PoolTest {
protected:
    // The prepared road passes gate_ and a cache limit of 100, which is far above the few texts
    // these tests send. The one-shot road takes neither, because it never names a statement on the
    // server.
    QueryOutcome query(bool prepared, const std::string& sql, std::vector<ParamValue> values) {
        if (prepared) return run(core::query_prepared(*pool_, gate_, 100, sql, std::move(values)));
        return run(core::query_unprepared(*pool_, sql, std::move(values)));
    }

    // Same split as query(), but the operation reports an affected-row count instead of rows.
    QueryOutcome execute(bool prepared, const std::string& sql, std::vector<ParamValue> values) {
        if (prepared) return run(core::execute_prepared(*pool_, gate_, 100, sql, std::move(values)));
        return run(core::execute_unprepared(*pool_, sql, std::move(values)));
    }

    // How many named statements with this text the connection behind `pool`
    // holds. The pool must have one connection, so that this looks at the
    // connection the operations ran on.
    int prepared_count(const core::Pool& pool, const std::string& sql) {
        // pg_prepared_statements lists only the named statements of the session that reads it.
        // That is why the pool must have a single connection: the count then comes from the same
        // session the operations ran on.
        auto count = scalar(pool, "SELECT count(*)::text FROM pg_prepared_statements WHERE statement = $1",
                            params(text(sql)));
        // Gives -1 when the lookup returns nothing, so a failed lookup is never mistaken for a
        // count of zero.
        return count ? std::stoi(*count) : -1;
    }

    // Whether a statement of this text comes to sleep in pg_sleep on the
    // server before the watchdog runs out.
    bool comes_to_sleep(const std::string& sql) {
        // The count must be exactly "1": the exact text, active, and waiting in pg_sleep. Two runs
        // of the same text sleeping at once would never satisfy it, which is why concurrent tests
        // give each sleeping statement a text of its own.
        return eventually([&] {
            return scalar(*pool_,
                          "SELECT count(*)::text FROM pg_stat_activity WHERE query = $1 AND state = 'active' "
                          "AND wait_event = 'PgSleep'",
                          params(text(sql))) == "1";
        });
    }

    // With a threshold of 5, a text is closed after use while below the threshold and stays cached
    // from its fifth use on, as GatePreparesOnTheServerFromTheThreshold shows for threshold 3. In
    // the six rounds below, uses 5 and 6 of each text therefore run from the cache.
    std::shared_ptr<core::StmtGate> gate_ = std::make_shared<core::StmtGate>(5);
};

// values is a factory rather than a vector, because each call moves its vector away. Every round
// therefore builds fresh parameters for both roads.
struct SameRowsCase {
    std::string sql;
    std::function<std::vector<ParamValue>()> values;
};

// Each case runs six times on both roads and must give the same wire rows and the same name, type
// and modifier for every column.
TEST_F(QueryTest, PreparedAndOneShotGiveTheSameRowsAndDescription) {
    exec("CREATE TABLE " + q("t") + " (id int4 PRIMARY KEY, name varchar(10), note text)");
    exec("INSERT INTO " + q("t") + " VALUES (1, 'one', NULL), (2, 'two', 'b'), (3, 'three', 'c')");
    const std::vector<SameRowsCase> cases = {
        {"SELECT id, name, note FROM " + q("t") + " ORDER BY id", [] { return params(); }},
        // An int compared with an int4 column; a text bound to whatever type
        // the server infers.
        {"SELECT name FROM " + q("t") + " WHERE id = $1", [] { return params(int8(2)); }},
        {"SELECT id FROM " + q("t") + " WHERE name = $1", [] { return params(text("three")); }},
        {"SELECT $1::int4 + 1 AS n, $2 || 'x' AS s", [] { return params(text("41"), text("a")); }},
        {"SELECT $1::text IS NULL AS missing", [] { return params(ParamValue::Null{}); }},
        {"SELECT 'ab'::varchar(5) AS v, 1.5::numeric(4,2) AS d", [] { return params(); }},
    };
    // The case text goes into the trace, so a failure names the statement that diverged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // Past the gate's threshold as well, so that cached statements are
        // compared too.
        for (int round = 0; round < 6; ++round) {
            QueryOutcome prepared = query(true, c.sql, c.values());
            QueryOutcome one_shot = query(false, c.sql, c.values());
            // get_if returns null when the outcome is not rows, for example an error. describe()
            // then prints what came back instead.
            const auto* p = prepared.get_if<QueryOutcome::WireRows>();
            const auto* o = one_shot.get_if<QueryOutcome::WireRows>();
            ASSERT_TRUE(p) << describe(prepared);
            ASSERT_TRUE(o) << describe(one_shot);
            // The raw bytes are compared, so both roads must ask for the same result format, not
            // only equal values.
            EXPECT_EQ(raw_rows(p->rows), raw_rows(o->rows));
            ASSERT_EQ(p->columns.size(), o->columns.size());
            for (std::size_t i = 0; i < p->columns.size(); ++i) {
                EXPECT_EQ(p->columns[i].name, o->columns[i].name);
                EXPECT_EQ(p->columns[i].type_oid, o->columns[i].type_oid);
                // The varchar(5) and numeric(4,2) case checks that both roads carry the modifier
                // through.
                EXPECT_EQ(p->columns[i].type_modifier, o->columns[i].type_modifier);
            }
        }
    }
    // The description carries what the server said about each column.
    QueryOutcome described = query(true, "SELECT id, name, note FROM " + q("t") + " LIMIT 1", {});
    // Prepared with no parameters, so this is the statement description the gate path returns.
    const auto* rows = described.get_if<QueryOutcome::WireRows>();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->columns.size(), 3u);
    EXPECT_EQ(rows->columns[0].name, "id");
    // The int4 id column has no type modifier, and the server reports that as -1.
    EXPECT_EQ(rows->columns[0].type_oid, 23u);
    EXPECT_EQ(rows->columns[0].type_modifier, -1);
    EXPECT_EQ(rows->columns[1].type_oid, 1043u);
    EXPECT_EQ(rows->columns[1].type_modifier, 14);  // varchar(10): 10 plus the 4-byte header
}

// None of these three statements returns rows, yet each must come back as an empty WireRows rather
// than an error, on both roads.
TEST_F(QueryTest, ResultsWithoutRows) {
    exec("CREATE TABLE " + q("t") + " (id int4)");
    for (bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared" : "one-shot");
        // A row-less SELECT still describes its columns, including the alias of the repeated id.
        QueryOutcome none = query(prepared, "SELECT id, id AS other FROM " + q("t") + " WHERE false", {});
        const auto* rows = none.get_if<QueryOutcome::WireRows>();
        ASSERT_TRUE(rows) << describe(none);
        EXPECT_TRUE(rows->rows.empty());
        ASSERT_EQ(rows->columns.size(), 2u);
        EXPECT_EQ(rows->columns[1].name, "other");

        // An INSERT run as a query yields neither rows nor a description; only the write happens.
        QueryOutcome insert = query(prepared, "INSERT INTO " + q("t") + " VALUES ($1)", params(int8(1)));
        rows = insert.get_if<QueryOutcome::WireRows>();
        ASSERT_TRUE(rows) << describe(insert);
        EXPECT_TRUE(rows->rows.empty());
        EXPECT_TRUE(rows->columns.empty());

        // An empty statement text is an empty result, not a failure.
        QueryOutcome empty = query(prepared, "", {});
        rows = empty.get_if<QueryOutcome::WireRows>();
        ASSERT_TRUE(rows) << describe(empty);
        EXPECT_TRUE(rows->rows.empty());
        EXPECT_TRUE(rows->columns.empty());
    }
    // One insert per road, so two rows in total.
    EXPECT_EQ(scalar(*pool_, "SELECT count(*)::text FROM " + q("t")), "2");
}

// Each road gets its own table, because the cases run in order, build on one another, and the
// CREATE TABLE would fail if run twice.
TEST_F(QueryTest, ExecuteCountsAffectedRows) {
    for (bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared" : "one-shot");
        // For example, the prepared road works on q("p") and the one-shot road on q("o").
        const std::string t = q(prepared ? "p" : "o");
        struct Case {
            std::string sql;
            std::vector<ParamValue> values;
            std::uint64_t count;
        };
        std::vector<Case> cases;
        cases.push_back({"CREATE TABLE " + t + " (id int8, tag text)", {}, 0});
        // Rows 1, 2 and 3, all tagged 'a'.
        cases.push_back({"INSERT INTO " + t + " SELECT g, 'a' FROM generate_series(1, 3) g", {}, 3});
        cases.push_back({"INSERT INTO " + t + " VALUES ($1, $2)", params(int8(4), text("b")), 1});
        // After the insert of 4 the ids are 1 to 4. id > 1 matches 2, 3 and 4, giving 3.
        cases.push_back({"UPDATE " + t + " SET tag = $1 WHERE id > $2", params(text("c"), int8(1)), 3});
        // A SELECT reports the number of rows it returned: all 4.
        cases.push_back({"SELECT * FROM " + t, {}, 4});
        // The three rows the UPDATE tagged 'c' are deleted.
        cases.push_back({"DELETE FROM " + t + " WHERE tag = $1", params(text("c")), 3});
        cases.push_back({"", {}, 0});
        for (auto& c : cases) {
            SCOPED_TRACE(c.sql);
            // cases is not const and each case is used once, so its parameters can be moved into
            // the call.
            QueryOutcome outcome = execute(prepared, c.sql, std::move(c.values));
            EXPECT_EQ(count_of(outcome), c.count);
        }
    }
}

// pg_typeof shows which type the one-shot road declared for each kind of value. Text, text arrays,
// array literals and null are sent as "unknown", so casts in the statement decide their type, and
// those cases check the result instead.
TEST_F(QueryTest, OneShotDeclaresATypePerKind) {
    struct Case {
        std::string sql;
        ParamValue value;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({"SELECT pg_typeof($1)::text", ParamValue::Bool{true}, "boolean"});
    cases.push_back({"SELECT pg_typeof($1)::text", ParamValue::Int{1}, "bigint"});
    cases.push_back({"SELECT pg_typeof($1)::text", ParamValue::Float{1.5}, "double precision"});
    cases.push_back({"SELECT pg_typeof($1)::text", ParamValue::Bytes{"x"}, "bytea"});
    cases.push_back({"SELECT pg_typeof($1)::text", ParamValue::Numeric{"1.5"}, "numeric"});
    cases.push_back({"SELECT pg_typeof($1)::text", ParamValue::Int8Array{{1, std::nullopt}}, "bigint[]"});
    cases.push_back({"SELECT pg_typeof($1)::text", ParamValue::BoolArray{{true}}, "boolean[]"});
    // Declared "unknown": the statement decides.
    cases.push_back({"SELECT ($1::int4 + 1)::text", ParamValue::Text{"41"}, "42"});
    cases.push_back({"SELECT array_length($1::int4[], 1)::text", ParamValue::TextArray{{"1", "2"}}, "2"});
    cases.push_back({"SELECT ($1::int4[])[2]::text", ParamValue::ArrayLiteral{"{5,6}"}, "6"});
    cases.push_back({"SELECT coalesce($1::text, 'null')", ParamValue::Null{}, "null"});
    for (auto& c : cases) {
        // The value's name is read for the trace before the value is moved into the call below.
        SCOPED_TRACE(c.sql + " with " + std::string(c.value.debug_name()));
        QueryOutcome outcome = query(false, c.sql, params(std::move(c.value)));
        auto rows = rows_of(outcome);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0][0], c.expected);
    }
}

TEST_F(QueryTest, GatePreparesOnTheServerFromTheThreshold) {
    // A single connection, so prepared_count sees the session the gated statement ran on.
    core::Pool single = make_pool(1);
    auto gate = std::make_shared<core::StmtGate>(3);
    const std::string sql = "SELECT $1::int4 AS gated";
    // With threshold 3, uses 1 and 2 leave nothing cached once their rows are gone, while uses 3
    // and 4 leave the statement cached.
    for (int use = 1; use <= 4; ++use) {
        SCOPED_TRACE(use);
        {
            QueryOutcome outcome = run(core::query_prepared(single, gate, 100, sql, params(int8(use))));
            // The int4 comes back in binary form as four bytes, most significant first. Use 2 is
            // therefore three zero bytes followed by byte 2.
            EXPECT_EQ(rows_of(outcome), (RawRows{{std::string("\0\0\0", 3) + char(use)}}));
            // The rows hold their statement.
            EXPECT_EQ(prepared_count(single, sql), 1);
        }
        // Below the threshold the statement is closed once nothing holds it
        // any more; from the threshold on it stays cached.
        EXPECT_EQ(prepared_count(single, sql), use < 3 ? 0 : 1);
    }
    // Threshold 0: cached from the first use, nothing counted.
    auto eager = std::make_shared<core::StmtGate>(0);
    const std::string other = "SELECT 2 AS eager";
    ASSERT_FALSE(run(core::query_prepared(single, eager, 100, other, {})).is_error());
    EXPECT_EQ(prepared_count(single, other), 1);
    // Threshold 0 skips counting, so the gate keeps no per-text tally.
    EXPECT_EQ(eager->counted_texts(), 0u);
}

// Gate threshold 0 caches every text from its first use, and the limit passed here is 2.
TEST_F(QueryTest, PreparedMaxEmptiesTheConnectionsCache) {
    core::Pool single = make_pool(1);
    auto gate = std::make_shared<core::StmtGate>(0);
    const std::vector<std::string> texts = {"SELECT 1 AS capped", "SELECT 2 AS capped", "SELECT 3 AS capped"};
    auto cached = [&] {
        int total = 0;
        for (const auto& sql : texts) total += prepared_count(single, sql);
        return total;
    };
    // The first two texts fit under the limit of 2.
    ASSERT_FALSE(run(core::execute_prepared(single, gate, 2, texts[0], {})).is_error());
    ASSERT_FALSE(run(core::execute_prepared(single, gate, 2, texts[1], {})).is_error());
    EXPECT_EQ(cached(), 2);
    // The third entry makes three, more than two: all go.
    ASSERT_FALSE(run(core::execute_prepared(single, gate, 2, texts[2], {})).is_error());
    // Going over the limit clears every cached entry, not only the oldest one.
    EXPECT_EQ(cached(), 0);
    ASSERT_FALSE(run(core::execute_prepared(single, gate, 2, texts[0], {})).is_error());
    // The cache then fills again from empty: texts[0] is its only entry.
    EXPECT_EQ(cached(), 1);
}

// The message is "[SQLSTATE] text", with DETAIL and CONSTRAINT lines appended when the server
// sends them. In these cases, codes starting 42 map to Programming, 23505 to Integrity, and 22012
// to Other.
TEST_F(QueryTest, ServerErrorsBecomeDriverErrors) {
    exec("CREATE TABLE " + q("u") + " (id int4 CONSTRAINT u_pk PRIMARY KEY)");
    exec("INSERT INTO " + q("u") + " VALUES (1)");
    struct Case {
        std::string sql;
        DriverErrorKind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"SELECT * FROM " + q("missing"), DriverErrorKind::Programming,
         "[42P01] relation \"" + q("missing") + "\" does not exist"},
        {"SELEKT 1", DriverErrorKind::Programming, "[42601] syntax error at or near \"SELEKT\""},
        {"INSERT INTO " + q("u") + " VALUES (1)", DriverErrorKind::Integrity,
         "[23505] duplicate key value violates unique constraint \"u_pk\"\nDETAIL:  Key (id)=(1) already "
         "exists.\nCONSTRAINT:  u_pk"},
        {"SELECT 1 / 0", DriverErrorKind::Other, "[22012] division by zero"},
    };
    for (bool prepared : {true, false}) {
        for (bool as_execute : {false, true}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(c.sql + (prepared ? " prepared" : " one-shot") + (as_execute ? " execute" : " query"));
                // 2 roads × 2 forms × 4 cases = 16 failing runs on the shared pool.
                QueryOutcome outcome = as_execute ? execute(prepared, c.sql, {}) : query(prepared, c.sql, {});
                const auto* error = error_of(outcome);
                ASSERT_TRUE(error);
                EXPECT_EQ(error->message, c.message);
                EXPECT_EQ(error->kind, c.kind);
                ASSERT_TRUE(error->server_fields);
                // substr(1, 5) takes the five characters between the brackets, for example
                // "42P01".
                EXPECT_EQ(error->server_fields->sqlstate, c.message.substr(1, 5));
            }
        }
    }
    // Every connection of the pool is still fit for use.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(scalar(*pool_, "SELECT 'fine'"), "fine");
}

// Errors raised while writing parameters keep the "[22P02]" prefix but carry no server fields,
// because the server never reported them.
TEST_F(QueryTest, BindingErrorsAreConversionErrors) {
    // A value that does not fit the parameter type the server described.
    QueryOutcome too_big = query(true, "SELECT $1::int4, $2::int4", params(int8(1), int8(10'000'000'000)));
    const auto* error = error_of(too_big);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message,
              "[22P02] error serializing parameter 1 -> integer 10000000000 out of range for integer (int4)");
    EXPECT_EQ(error->kind, DriverErrorKind::Other);
    EXPECT_FALSE(error->server_fields);

    // One-shot: the value cannot be written for its declared type either.
    QueryOutcome nul = query(false, "SELECT $1::text", params(text(std::string("a\0b", 3))));
    error = error_of(nul);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message.starts_with("[22P02] error serializing parameter 0 -> ")) << error->message;
    EXPECT_EQ(error->kind, DriverErrorKind::Other);

    // A wrong parameter count is no conversion error.
    QueryOutcome count = execute(true, "SELECT $1::int4", {});
    error = error_of(count);
    ASSERT_TRUE(error);
    // This error is raised before anything is bound, and its kind is Connection, not a conversion.
    EXPECT_EQ(error->message, "expected 1 parameters but got 0");
    EXPECT_EQ(error->kind, DriverErrorKind::Connection);
}

// Every road, including the cancellable one, fails at checkout from a closed pool with the same
// message and the Connection kind.
TEST_F(QueryTest, PoolFailureIsAPoolError) {
    core::Pool closed = make_pool(1);
    closed.close();
    auto cell = std::make_shared<core::CancelCell>();
    std::vector<QueryOutcome> outcomes;
    outcomes.push_back(run(core::query_prepared(closed, gate_, 100, "SELECT 1", {})));
    outcomes.push_back(run(core::execute_unprepared(closed, "SELECT 1", {})));
    outcomes.push_back(
        run(core::query_unprepared_cancellable(closed, "SELECT 1", {}, plain_connector(), cell)));
    for (const QueryOutcome& outcome : outcomes) {
        const auto* error = error_of(outcome);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, "pool error: Pool has been closed");
        EXPECT_EQ(error->kind, DriverErrorKind::Connection);
    }
}

// The cancel must stop the running statement with the server's own 57014 error on both roads, and
// the pool must still serve queries afterwards.
TEST_F(QueryTest, CancelWhileRunningStopsTheStatement) {
    const std::string sleep = "SELECT pg_sleep(10) AS h22_sleep";
    for (bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared" : "one-shot");
        auto cell = std::make_shared<core::CancelCell>();
        auto future = spawn(prepared ? core::query_prepared_cancellable(*pool_, gate_, 100, sleep, {},
                                                                        plain_connector(), cell)
                                     : core::query_unprepared_cancellable(*pool_, sleep, {}, plain_connector(),
                                                                          cell));
        // A CancelRequest that reaches an idle backend does nothing, and a
        // cancel during the prepare keeps the statement from starting: wait
        // until the server runs the statement itself (the text shows as
        // active during the prepare already).
        ASSERT_TRUE(comes_to_sleep(sleep));
        // While the statement runs, the operation has put a hook on the cell.
        ASSERT_TRUE(cell->has_hook());
        // mark_cancelled hands out the hook once; a second call finds none.
        auto hook = cell->mark_cancelled();
        ASSERT_TRUE(hook);
        EXPECT_FALSE(cell->mark_cancelled()) << "a second cancel found a hook to fire";
        // Firing the hook is what sends the cancel to the server; marking alone only takes the
        // hook out of the cell.
        core::fire_cancel_hook(std::move(*hook));

        auto outcome = wait(future);
        ASSERT_TRUE(outcome);
        const auto* error = error_of(*outcome);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, "[57014] canceling statement due to user request");
        EXPECT_EQ(error->kind, DriverErrorKind::Other);
        // Once the outcome is in, no hook is left on the cell.
        EXPECT_FALSE(cell->has_hook());
    }
    EXPECT_EQ(scalar(*pool_, "SELECT 'after'"), "after");
}

// A cell marked before the operation starts makes every form return "cancelled" without running
// its insert. Each form inserts a different value, so a count of 0 proves that none of them ran.
TEST_F(QueryTest, CancelBeforeTheStatementKeepsItFromStarting) {
    exec("CREATE TABLE " + q("c") + " (id int8)");
    const std::string insert = "INSERT INTO " + q("c") + " VALUES ($1)";
    std::vector<std::function<QueryOutcome(std::shared_ptr<core::CancelCell>)>> forms = {
        [&](auto cell) { return run(core::execute_prepared_cancellable(*pool_, gate_, 100, insert, params(int8(1)),
                                                                       plain_connector(), cell)); },
        [&](auto cell) { return run(core::execute_unprepared_cancellable(*pool_, insert, params(int8(2)),
                                                                         plain_connector(), cell)); },
        [&](auto cell) { return run(core::query_prepared_cancellable(*pool_, gate_, 100, insert, params(int8(3)),
                                                                     plain_connector(), cell)); },
        [&](auto cell) { return run(core::query_unprepared_cancellable(*pool_, insert, params(int8(4)),
                                                                       plain_connector(), cell)); },
    };
    for (auto& form : forms) {
        auto cell = std::make_shared<core::CancelCell>();
        // A fresh cell has no hook to hand out, but the mark still takes effect.
        EXPECT_FALSE(cell->mark_cancelled());
        QueryOutcome outcome = form(cell);
        const auto* error = error_of(outcome);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, "cancelled");
        EXPECT_EQ(error->kind, DriverErrorKind::Connection);
        EXPECT_FALSE(error->server_fields);
        EXPECT_FALSE(cell->has_hook());
    }
    EXPECT_EQ(scalar(*pool_, "SELECT count(*)::text FROM " + q("c")), "0");
    // Every checkout taken by the cancelled forms went back to the pool.
    EXPECT_EQ(pool_->status().available, pool_->status().size) << "a checkout was not given back";
}

// A cancel during the prepare's exchange may reach the backend only once it
// waits for its next command, and the server drops it there. The cancel
// below is taken and never sent, which is all the server does with one that
// lands then: the statement must still not start.
TEST_F(QueryTest, CancelDuringThePrepareKeepsTheStatementFromStarting) {
    // q("held") is the table the insert needs. A row in q("release") ends the holder's loop.
    exec("CREATE TABLE " + q("held") + " (id int8)");
    exec("CREATE TABLE " + q("release") + " (go int)");
    const std::string insert = "INSERT INTO " + q("held") + " VALUES ($1)";
    // The table stays locked until the test lets it go, so the prepare of
    // the insert (which needs a lock on it) waits on the server.
    const std::string hold = "DO $$ BEGIN LOCK TABLE " + q("held") +
                             " IN ACCESS EXCLUSIVE MODE; WHILE NOT EXISTS (SELECT FROM " + q("release") +
                             ") LOOP PERFORM pg_sleep(0.01); END LOOP; END $$";
    // Counts sessions whose current text is the insert and that are waiting on a lock: the prepare
    // blocked behind the holder.
    const std::string waiting = "SELECT count(*)::text FROM pg_stat_activity WHERE query = $1 AND wait_event_type = 'Lock'";
    for (bool query_form : {false, true}) {
        SCOPED_TRACE(query_form ? "query" : "execute");
        // Each round starts with q("release") empty, so the new holder keeps its lock.
        exec("DELETE FROM " + q("release"));
        auto holder = spawn(core::execute_unprepared(*pool_, hold, {}));
        // The gated operation may start only once the holder has been granted the exclusive lock,
        // or its prepare might not block.
        ASSERT_TRUE(eventually([&] {
            return scalar(*pool_, "SELECT count(*)::text FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                                  "WHERE c.relname = 'held' AND l.mode = 'AccessExclusiveLock' AND l.granted") == "1";
        }));
        // A gate of 1 prepares at the first use.
        auto gate = std::make_shared<core::StmtGate>(1);
        auto cell = std::make_shared<core::CancelCell>();
        auto future = spawn(query_form ? core::query_prepared_cancellable(*pool_, gate, 100, insert, params(int8(1)),
                                                                          plain_connector(), cell)
                                       : core::execute_prepared_cancellable(*pool_, gate, 100, insert,
                                                                            params(int8(1)), plain_connector(), cell));
        // Waits until the prepare is blocked on the server before marking the cell.
        ASSERT_TRUE(eventually([&] { return scalar(*pool_, waiting, params(text(insert))) == "1"; }));
        // The hook is taken but never fired. Once the lock is released, the operation must notice
        // the mark and stop before the insert runs.
        ASSERT_TRUE(cell->mark_cancelled());
        // Releasing lets the holder end and the prepare complete.
        exec("INSERT INTO " + q("release") + " VALUES (1)");
        auto outcome = wait(future);
        ASSERT_TRUE(outcome);
        const auto* error = error_of(*outcome);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, "cancelled");
        // The holder itself ended without error.
        auto held = wait(holder);
        ASSERT_TRUE(held);
        EXPECT_FALSE(held->is_error()) << describe(*held);
    }
    // Neither round's insert ran.
    EXPECT_EQ(scalar(*pool_, "SELECT count(*)::text FROM " + q("held")), "0");
}

// One cell serves two operations in turn, one that succeeds and one that fails. After each of them
// the cell holds no hook, and it was not left marked, since the second operation ran to its own
// server error.
TEST_F(QueryTest, CancellableFormsDisarmWhenDone) {
    auto cell = std::make_shared<core::CancelCell>();
    QueryOutcome outcome =
        run(core::query_prepared_cancellable(*pool_, gate_, 100, "SELECT 7::text", {}, plain_connector(), cell));
    EXPECT_EQ(rows_of(outcome), (RawRows{{std::string("7")}}));
    QueryOutcome failed =
        run(core::execute_unprepared_cancellable(*pool_, "SELECT 1/0", {}, plain_connector(), cell));
    EXPECT_TRUE(failed.is_error());
    // Nothing left to fire: a cancel after the outcome reaches no server.
    EXPECT_FALSE(cell->has_hook());
    EXPECT_FALSE(cell->mark_cancelled());
}

// A statement begun on the caller's thread, its request sent by the caller
// or by the task: the same answers, the same cancels, the checkout back.
class BegunStatementTest : public QueryTest, public ::testing::WithParamInterface<core::BegunSender> {
protected:
    // The statement runs on the fixture's pool with gate_, a cache limit of 100 and the plain
    // connector. prepared chooses the road.
    core::PooledStatement inputs(std::string sql, std::vector<ParamValue> values, bool prepared = true) {
        return core::PooledStatement{std::move(sql), std::move(values), *pool_, gate_, 100, plain_connector(),
                                     prepared};
    }

    // A null begun result becomes nullopt, which the tests then reject with ASSERT_TRUE.
    std::optional<boost::asio::awaitable<QueryOutcome>> begin(core::StatementKind kind, core::PooledStatement in,
                                                              std::shared_ptr<core::CancelCell> cell) {
        auto begun = core::start_statement_now(kind, in, cell, GetParam());
        if (!begun) return std::nullopt;
        // Sent on this thread exactly when the caller sends.
        EXPECT_EQ(begun->sent_on != nullptr, GetParam() == core::BegunSender::Caller);
        return std::move(begun->rest);
    }
};

// Both roads and both statement kinds must give what the plain operations give: "42" for 41 + 1,
// and a count of 3 for three generated rows.
TEST_P(BegunStatementTest, RowsAndCountsAsOnEveryOtherRoad) {
    exec("CREATE TABLE " + q("b") + " (id int8)");
    for (bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared" : "one-shot");
        auto rows = begin(core::StatementKind::Query,
                          inputs("SELECT ($1::int8 + 1)::text AS n", params(int8(41)), prepared),
                          std::make_shared<core::CancelCell>());
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows_of(run(std::move(*rows))), (RawRows{{"42"}}));
        auto count = begin(core::StatementKind::Execute,
                           inputs("INSERT INTO " + q("b") + " SELECT generate_series(1, $1)", params(int8(3)), prepared),
                           std::make_shared<core::CancelCell>());
        ASSERT_TRUE(count);
        EXPECT_EQ(count_of(run(std::move(*count))), 3u);
    }
    EXPECT_EQ(pool_->status().available, pool_->status().size) << "a checkout was not given back";
}

// Even a statement already begun must send nothing once its cell was marked beforehand.
TEST_P(BegunStatementTest, ACancelBeforeTheStartSendsNothing) {
    exec("CREATE TABLE " + q("c") + " (id int8)");
    auto cell = std::make_shared<core::CancelCell>();
    EXPECT_FALSE(cell->mark_cancelled());
    auto begun = begin(core::StatementKind::Execute, inputs("INSERT INTO " + q("c") + " VALUES (1)", {}), cell);
    ASSERT_TRUE(begun);
    const QueryOutcome outcome = run(std::move(*begun));
    const auto* error = error_of(outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "cancelled");
    EXPECT_EQ(scalar(*pool_, "SELECT count(*)::text FROM " + q("c")), "0");
    EXPECT_EQ(pool_->status().available, pool_->status().size) << "a checkout was not given back";
}

TEST_P(BegunStatementTest, ACancelWhileRunningStopsTheStatementAndDropsTheConnection) {
    // A text of this test's own: the other sender's run may sleep at the
    // same time on the same server.
    const std::string sleep = "SELECT pg_sleep(10) AS " + schema_ + "_sleep";
    // Prepared first, so that the cancel below cannot land in a prepare.
    ASSERT_TRUE(rows_of(run(core::query_prepared(*pool_, gate_, 100, "SELECT 1", {}))));
    // The sleeping statement runs one-shot (prepared = false), after the pool has already served a
    // prepared statement.
    auto cell = std::make_shared<core::CancelCell>();
    auto begun = begin(core::StatementKind::Query, inputs(sleep, {}, false), cell);
    ASSERT_TRUE(begun);
    auto future = spawn(std::move(*begun));
    // The cancel is fired only once the server shows this exact text sleeping.
    ASSERT_TRUE(comes_to_sleep(sleep));
    auto hook = cell->mark_cancelled();
    ASSERT_TRUE(hook);
    core::fire_cancel_hook(std::move(*hook));
    auto outcome = wait(future);
    ASSERT_TRUE(outcome);
    const auto* error = error_of(*outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "[57014] canceling statement due to user request");
    EXPECT_FALSE(cell->has_hook());
    // The connection behind the cancelled statement is gone, yet the pool still answers.
    EXPECT_EQ(scalar(*pool_, "SELECT 'after'"), "after");
}

// The two instances are named after their sender, so results read as Senders/...Caller and
// Senders/...Task.
INSTANTIATE_TEST_SUITE_P(Senders, BegunStatementTest,
                         ::testing::Values(core::BegunSender::Caller, core::BegunSender::Task),
                         [](const auto& info) {
                             return info.param == core::BegunSender::Caller ? std::string("Caller")
                                                                            : std::string("Task");
                         });

// 40 spawned operations and 4 threads × 10 blocking calls, 80 in all, share the pool. Each result
// must be exactly double its own index, so no outcome may reach another operation.
TEST_F(QueryTest, ManyOperationsOnASmallPoolGetTheirOwnResults) {
    constexpr int kTasks = 40;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 10;
    // The short pg_sleep keeps each checkout held for a moment, so the operations really overlap.
    const std::string sql = "SELECT ($1::int8 * 2)::text AS doubled, pg_sleep(0.002)::text";
    auto operation = [&](int i) {
        // i % 4 cycles through the four roads. For example, i = 6 takes the prepared cancellable
        // one.
        switch (i % 4) {
            case 0: return core::query_prepared(*pool_, gate_, 100, sql, params(int8(i)));
            case 1: return core::query_unprepared(*pool_, sql, params(int8(i)));
            case 2: return core::query_prepared_cancellable(*pool_, gate_, 100, sql, params(int8(i)),
                                                            plain_connector(), std::make_shared<core::CancelCell>());
            default: return core::query_unprepared_cancellable(*pool_, sql, params(int8(i)), plain_connector(),
                                                               std::make_shared<core::CancelCell>());
        }
    };
    auto expect_own = [&](const QueryOutcome& outcome, int i) {
        auto rows = rows_of(outcome);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0][0], std::to_string(2 * i)) << "operation " << i;
    };

    std::vector<std::future<QueryOutcome>> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn(operation(i)));
    // Blocking callers on threads of their own at the same time.
    std::vector<std::thread> threads;
    // One vector per thread, so no two threads ever push to the same vector.
    std::vector<std::vector<QueryOutcome>> blocking(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Blocking indexes start at 1000, clear of the tasks' 0 to 39. Thread 2's fourth call
            // is 1023 and expects "2046".
            for (int k = 0; k < kPerThread; ++k) blocking[t].push_back(run(operation(1000 + t * kPerThread + k)));
        });
    }
    for (int i = 0; i < kTasks; ++i) {
        auto outcome = wait(tasks[i]);
        ASSERT_TRUE(outcome);
        expect_own(*outcome, i);
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(blocking[t].size(), static_cast<std::size_t>(kPerThread));
        for (int k = 0; k < kPerThread; ++k) expect_own(blocking[t][k], 1000 + t * kPerThread + k);
    }
    // 80 operations ran, yet the pool held no more than three connections.
    EXPECT_LE(pool_->status().size, 3u);
}

}  // namespace
}  // namespace zun::test
