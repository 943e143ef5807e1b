// The query batch against the test server: the shape of its outcome, the
// one prepare per distinct text, the first failure reported while the other
// statements still run, and values that cannot be decoded.

#include "query_test_support.hpp"

#include "core/runtime/cancel_cell.hpp"
#include "core/codecs/decoded_value.hpp"
#include "core/operations/query_many.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zun::test {
namespace {

using core::BatchQuery;
using core::DecodedValue;
using core::DriverErrorKind;
using core::QueryBatch;

// A decoded value in a short printed form: lists in brackets, NULL as
// "None", ints and texts as themselves; anything else by kind.
std::string show(const DecodedValue& value) {
    // Runs core::run_query_many against a pool on the test server and checks the QueryOutcome it
    // returns. A successful batch comes back as one Rows outcome with a single "result" column,
    // and each outcome row holds one query's rows as a list of lists; show and per_query flatten
    // that into printed strings. QueryManyTest::batch builds each QueryBatch with a fresh cancel
    // cell and the fixture's shared StmtGate, whose count of repeated texts decides, in prepared
    // mode, when a text stays prepared on the server. Most tests run in both prepared and one-shot
    // mode and expect the same outcome from each.
    if (value.is_null()) return "None";
    if (const auto* v = value.get_if<DecodedValue::Int>()) return std::to_string(v->value);
    if (const auto* v = value.get_if<DecodedValue::Text>()) return "'" + v->value + "'";
    if (const auto* v = value.get_if<DecodedValue::Bool>()) return v->value ? "True" : "False";
    if (const auto* v = value.get_if<DecodedValue::List>()) {
        std::string out = "[";
        // Recursion nests the brackets. One query returning one row (1, NULL, 'x') prints as "[[1,
        // None, 'x']]".
        for (std::size_t i = 0; i < v->items.size(); ++i) out += (i ? ", " : "") + show(v->items[i]);
        return out + "]";
    }
    // Any other kind prints as its enum number, which keeps the string unique without a decoder
    // for it.
    return "<kind " + std::to_string(static_cast<int>(value.kind())) + ">";
}

// One printed value per query, after checking the outcome's shape.
std::optional<std::vector<std::string>> per_query(const QueryOutcome& outcome) {
    const auto* rows = outcome.get_if<QueryOutcome::Rows>();
    // An error or empty outcome is reported once, and nullopt lets the caller stop with
    // ASSERT_TRUE.
    if (!rows) {
        ADD_FAILURE() << "expected decoded rows, got " << describe(outcome);
        return std::nullopt;
    }
    EXPECT_EQ(rows->columns.size(), 1u);
    if (!rows->columns.empty()) {
        EXPECT_EQ(rows->columns[0].name, "result");
        // The batch's one column is synthetic: it has type oid 0 and modifier -1 rather than any
        // server type.
        EXPECT_EQ(rows->columns[0].type_oid, 0u);
        EXPECT_EQ(rows->columns[0].type_modifier, -1);
    }
    std::vector<std::string> out;
    // Each outcome row stands for one query in batch order, so the returned vector lines up with
    // the queries.
    for (const auto& row : rows->rows) {
        if (row.size() != 1) {
            ADD_FAILURE() << "a query's row holds " << row.size() << " values";
            return std::nullopt;
        }
        out.push_back(show(row[0]));
    }
    return out;
}

class QueryManyTest : public PoolTest {
protected:
    // Without a pool argument the fixture's shared pool is used.
    QueryOutcome batch(std::vector<BatchQuery> queries, bool prepared, std::optional<core::Pool> pool = {}) {
        QueryBatch input{.queries = std::move(queries),
                         .cancel_cell = std::make_shared<core::CancelCell>(),
                         .pool = pool ? *pool : *pool_,
                         .gate = gate_,
                         .prepared_max = 100,
                         .prepared_statements = prepared};
        auto future = spawn(core::run_query_many(std::move(input)));
        auto outcome = wait(future);
        // If waiting yields nothing, a default QueryOutcome is returned, which per_query and
        // error_of then reject.
        return outcome ? std::move(*outcome) : QueryOutcome();
    }

    // Shared by every batch in a test, so text counts carry over from one batch to the next. Tests
    // that need a different count replace it before batching.
    std::shared_ptr<core::StmtGate> gate_ = std::make_shared<core::StmtGate>(5);
};

template <class... V>
BatchQuery query(std::string sql, V&&... values) {
    return BatchQuery{std::move(sql), params(std::forward<V>(values)...)};
}

TEST_F(QueryManyTest, OutcomeHoldsOneListOfRowsPerQuery) {
    for (bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared" : "one-shot");
        std::vector<BatchQuery> queries;
        queries.push_back(query("SELECT 1::int8, NULL::text, 'x'::text"));
        // A query with no rows still gets its slot, printed as "[]".
        queries.push_back(query("SELECT 1 WHERE false"));
        queries.push_back(query("SELECT g::int8 FROM generate_series(1, $1::int4) g", int8(3)));
        // A Null parameter reaches the server as NULL, so "$2::int8 IS NULL" yields True.
        queries.push_back(query("SELECT $1::text || 'b', $2::int8 IS NULL", text("a"), ParamValue::Null{}));
        auto values = per_query(batch(std::move(queries), prepared));
        ASSERT_TRUE(values);
        EXPECT_EQ(*values, (std::vector<std::string>{
                               "[[1, None, 'x']]",
                               "[]",
                               "[[1], [2], [3]]",
                               "[['ab', True]]",
                           }));
    }
}

TEST_F(QueryManyTest, EmptyBatchStillTakesAndReturnsAConnection) {
    for (bool prepared : {true, false}) {
        auto values = per_query(batch({}, prepared));
        ASSERT_TRUE(values);
        EXPECT_TRUE(values->empty());
    }
    // An empty batch on a closed pool fails: the checkout comes first.
    core::Pool closed = make_pool(1);
    // The pool is closed before the batch, so the checkout that happens first is what fails.
    closed.close();
    const QueryOutcome outcome = batch({}, true, closed);
    const auto* error = error_of(outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "pool error: Pool has been closed");
    EXPECT_EQ(error->kind, DriverErrorKind::Connection);
}

TEST_F(QueryManyTest, RepeatedTextIsPreparedAndCountedOncePerBatch) {
    // A pool of one connection makes cached() look at the same connection the batches prepared on.
    core::Pool single = make_pool(1);
    // This replaces the fixture's gate so that two counted uses are the threshold.
    gate_ = std::make_shared<core::StmtGate>(2);
    const std::string sql = "SELECT $1::int8 * 10";
    auto cached = [&] {
        return scalar(single, "SELECT count(*)::text FROM pg_prepared_statements WHERE statement = $1",
                      params(text(sql)));
    };
    auto twice = [&] {
        // The text appears twice in one batch but is counted once, with an unrelated query between
        // the two uses.
        std::vector<BatchQuery> queries;
        queries.push_back(query(sql, int8(1)));
        queries.push_back(query("SELECT 'between'::text"));
        queries.push_back(query(sql, int8(2)));
        return batch(std::move(queries), true, single);
    };
    // One use counted: below the threshold of 2, nothing stays prepared.
    auto values = per_query(twice());
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::vector<std::string>{"[[10]]", "[['between']]", "[[20]]"}));
    EXPECT_EQ(cached(), "0");
    // The second batch's use reaches it.
    values = per_query(twice());
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::vector<std::string>{"[[10]]", "[['between']]", "[[20]]"}));
    EXPECT_EQ(cached(), "1");
}

// In one-shot mode the gate is not consulted, so even a repeated text leaves no count and no
// server statement.
TEST_F(QueryManyTest, OneShotBatchPreparesAndCountsNothing) {
    core::Pool single = make_pool(1);
    std::vector<BatchQuery> queries;
    queries.push_back(query("SELECT $1::int8 + 1", int8(1)));
    queries.push_back(query("SELECT $1::int8 + 1", int8(2)));
    auto values = per_query(batch(std::move(queries), false, single));
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::vector<std::string>{"[[2]]", "[[3]]"}));
    EXPECT_EQ(gate_->counted_texts(), 0u);
    EXPECT_EQ(scalar(single, "SELECT count(*)::text FROM pg_prepared_statements"), "0");
}

TEST_F(QueryManyTest, FailingQueryFailsTheBatchWhileTheOthersRun) {
    // The constraint is named so that its name can be checked among the server fields of the
    // error.
    exec("CREATE TABLE " + q("k") + " (id int4 CONSTRAINT k_pk PRIMARY KEY, tag text)");
    exec("INSERT INTO " + q("k") + " VALUES (1, 'old')");
    for (bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared" : "one-shot");
        // Distinct tags and ids per mode (10/11 against 20/21) keep the second pass clear of the
        // first pass's rows and of the duplicate key.
        const std::string a = prepared ? "a1" : "a2";
        const std::string b = prepared ? "b1" : "b2";
        std::vector<BatchQuery> queries;
        queries.push_back(query("INSERT INTO " + q("k") + " VALUES ($1::int4, $2)", int8(prepared ? 10 : 20), text(a)));
        // Id 1 already exists, so this middle query alone hits the unique constraint.
        queries.push_back(query("INSERT INTO " + q("k") + " VALUES (1, 'again')"));
        queries.push_back(query("INSERT INTO " + q("k") + " VALUES ($1::int4, $2)", int8(prepared ? 11 : 21), text(b)));
        const QueryOutcome outcome = batch(std::move(queries), prepared);
        const auto* error = error_of(outcome);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, DriverErrorKind::Integrity);
        EXPECT_TRUE(error->message.starts_with("[23505] duplicate key value violates unique constraint \"k_pk\""))
            << error->message;
        ASSERT_TRUE(error->server_fields);
        EXPECT_EQ(error->server_fields->constraint_name, "k_pk");
        // Each statement ran in its own implicit transaction. The failure is
        // reported before the query behind it has run, and this check may take
        // another connection: give that query a moment to commit.
        const std::string check =
            "SELECT string_agg(tag, ',' ORDER BY id) FROM " + q("k") + " WHERE tag = $1 OR tag = $2";
        std::optional<std::string> tags;
        // The check polls up to 200 times at 10 ms, about 2 s, until both neighbours of the failed
        // query are visible.
        for (int attempt = 0; attempt < 200; ++attempt) {
            tags = scalar(*pool_, check, params(text(a), text(b)));
            if (tags == a + "," + b) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(tags, a + "," + b);
    }
    // The connections are fit for use afterwards.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(scalar(*pool_, "SELECT 'fine'"), "fine");
}

TEST_F(QueryManyTest, FailureComesAtOnceAndTheConnectionAfterTheQueriesBehindIt) {
    // One connection: the batch fails at its first query while a slow one,
    // then a block that fails, are still queued behind it. The failure must
    // not wait for them; the next checkout must, or it would land in the
    // failed block.
    for (bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared" : "one-shot");
        core::Pool single = make_pool(1);
        std::vector<BatchQuery> queries;
        // The failure comes first, then a 5 s sleep, then BEGIN followed by another failure inside
        // that block.
        queries.push_back(query("SELECT 1/0"));
        queries.push_back(query("SELECT pg_sleep(5)"));
        queries.push_back(query("BEGIN"));
        queries.push_back(query("SELECT 1/0"));
        QueryBatch input{.queries = std::move(queries),
                         .cancel_cell = std::make_shared<core::CancelCell>(),
                         .pool = single,
                         .gate = gate_,
                         .prepared_max = 100,
                         .prepared_statements = prepared};
        auto future = spawn(core::run_query_many(std::move(input)));
        // Time for a loaded machine to connect, well before the slow query ends.
        ASSERT_EQ(future.wait_for(std::chrono::milliseconds(3500)), std::future_status::ready);
        const QueryOutcome outcome = future.get();
        const auto* error = error_of(outcome);
        ASSERT_TRUE(error) << describe(outcome);
        EXPECT_TRUE(error->message.starts_with("[22012] division by zero")) << error->message;
        // On a single-connection pool this checkout has to wait for the queued queries, and
        // succeeding shows it got a usable connection.
        EXPECT_EQ(scalar(single, "SELECT 'fine'"), "fine");
    }
}

TEST_F(QueryManyTest, FailedPrepareRunsNothing) {
    exec("CREATE TABLE " + q("n") + " (id int4)");
    std::vector<BatchQuery> queries;
    // A valid insert is placed before the bad query, so the row count shows whether anything ran.
    queries.push_back(query("INSERT INTO " + q("n") + " VALUES (1)"));
    queries.push_back(query("SELECT * FROM " + q("missing")));
    const QueryOutcome outcome = batch(std::move(queries), true);
    const auto* error = error_of(outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "[42P01] relation \"" + q("missing") + "\" does not exist");
    EXPECT_EQ(error->kind, DriverErrorKind::Programming);
    // Zero rows shows the prepare failure stopped the batch before any query ran, the insert
    // included.
    EXPECT_EQ(scalar(*pool_, "SELECT count(*)::text FROM " + q("n")), "0");
}

TEST_F(QueryManyTest, ParameterThatCannotBeEncodedFailsTheBatch) {
    std::vector<BatchQuery> queries;
    queries.push_back(query("SELECT 1"));
    // Ten billion exceeds int4's maximum of 2147483647, so encoding fails on the client.
    queries.push_back(query("SELECT $1::int4", int8(10'000'000'000)));
    const QueryOutcome outcome = batch(std::move(queries), true);
    const auto* error = error_of(outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message,
              "[22P02] error serializing parameter 0 -> integer 10000000000 out of range for integer (int4)");
    EXPECT_EQ(error->kind, DriverErrorKind::Other);
    // No server fields, because the server never saw the value.
    EXPECT_FALSE(error->server_fields);

    std::vector<BatchQuery> miscounted;
    // $1 is given no value, so the parameter count check fails before anything is sent.
    miscounted.push_back(query("SELECT $1::int4"));
    const QueryOutcome count = batch(std::move(miscounted), true);
    error = error_of(count);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "expected 1 parameters but got 0");
    EXPECT_EQ(error->kind, DriverErrorKind::Connection);
}

TEST_F(QueryManyTest, ValueThatCannotBeDecodedFailsTheBatch) {
    for (bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared" : "one-shot");
        std::vector<BatchQuery> queries;
        queries.push_back(query("SELECT 1"));
        // The first query decodes fine, but the point column has no decoder, so the whole batch
        // fails. The quoted column name shows up escaped in the message.
        queries.push_back(query("SELECT 1 AS fine, point(1, 2) AS \"say \"\"where\"\"\""));
        const QueryOutcome outcome = batch(std::move(queries), prepared);
        const auto* error = error_of(outcome);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message,
                  "[22P02] error decoding column \"say \\\"where\\\"\" (index 1, type point, oid 600): no decoder for "
                  "Postgres type point (oid 600)");
        EXPECT_EQ(error->kind, DriverErrorKind::Other);
        EXPECT_FALSE(error->server_fields);
    }
}

TEST_F(QueryManyTest, CatalogLookupDoesNotWaitBehindLaterResults) {
    // A fresh connection knows nothing of the enum: the first query's result
    // needs a catalog lookup, whose answer queues behind the large answer of
    // the query after it.
    exec("CREATE TYPE " + q("mood") + " AS ENUM ('calm', 'busy')");
    // A fresh single-connection pool starts with an empty type cache, so the enum needs a catalog
    // lookup.
    core::Pool fresh = make_pool(1);
    std::vector<BatchQuery> queries;
    queries.push_back(query("SELECT 'busy'::" + q("mood")));
    // 400 rows of 10000 characters, about 4 MB, queued behind the first query's result.
    queries.push_back(query("SELECT repeat('x', 10000) FROM generate_series(1, 400)"));
    queries.push_back(query("SELECT 'calm'::" + q("mood")));
    // One-shot mode is used here.
    const QueryOutcome outcome = batch(std::move(queries), false, fresh);
    const auto* rows = outcome.get_if<QueryOutcome::Rows>();
    ASSERT_TRUE(rows) << describe(outcome);
    ASSERT_EQ(rows->rows.size(), 3u);
    EXPECT_EQ(show(rows->rows[0][0]), "[['busy']]");
    // The second outcome row holds that query's 400 rows.
    EXPECT_EQ(rows->rows[1][0].get_if<DecodedValue::List>()->items.size(), 400u);
    EXPECT_EQ(show(rows->rows[2][0]), "[['calm']]");
}

TEST_F(QueryManyTest, BatchesAndOtherOperationsShareThePool) {
    std::vector<std::future<QueryOutcome>> batches;
    std::vector<std::future<QueryOutcome>> singles;
    // Twelve batches of five queries each, with prepared mode on for even i, run alongside twelve
    // single unprepared queries on the same pool.
    for (int i = 0; i < 12; ++i) {
        std::vector<BatchQuery> queries;
        // pg_sleep returns void, which casts to an empty text, hence the '' beside each value
        // i*10+k.
        for (int k = 0; k < 5; ++k) queries.push_back(query("SELECT $1::int8, pg_sleep(0.001)::text", int8(i * 10 + k)));
        QueryBatch input{.queries = std::move(queries),
                         .cancel_cell = std::make_shared<core::CancelCell>(),
                         .pool = *pool_,
                         .gate = gate_,
                         .prepared_max = 100,
                         .prepared_statements = i % 2 == 0};
        batches.push_back(spawn(core::run_query_many(std::move(input))));
        singles.push_back(spawn(core::query_unprepared(*pool_, "SELECT ($1::int8)::text", params(int8(i)))));
    }
    for (int i = 0; i < 12; ++i) {
        auto outcome = wait(batches[i]);
        ASSERT_TRUE(outcome);
        auto values = per_query(*outcome);
        ASSERT_TRUE(values);
        ASSERT_EQ(values->size(), 5u);
        for (int k = 0; k < 5; ++k) EXPECT_EQ((*values)[k], "[[" + std::to_string(i * 10 + k) + ", '']]");
        auto single = wait(singles[i]);
        ASSERT_TRUE(single);
        EXPECT_EQ(rows_of(*single), (RawRows{{std::to_string(i)}}));
    }
    // However many operations were in flight, the pool's size stays at most 3.
    EXPECT_LE(pool_->status().size, 3u);
}

}  // namespace
}  // namespace zun::test
