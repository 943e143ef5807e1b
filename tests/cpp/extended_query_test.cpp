// The extended-query operations: rows and counts of prepared statements and
// SQL texts, the one-shot typed query, the requests each sends and how many
// answers each waits for, and a one-shot query whose result type must be
// looked up while its own large answer is still unread.

#include "extended_query_support.hpp"
#include "support/connection_harness.hpp"

#include "wire/statements/prepare.hpp"
#include "wire/statements/query.hpp"
#include "wire/statements/type_lookup.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace zun::wire {
namespace {

using namespace std::string_literals;
using test::ClusterTest;
using test::ConnectionHarness;
using test::TextValue;
using test::cause_chain;
using test::code_of;
using test::expect_error;
using test::expect_ok;
using test::first_cause;

// Adds to the cluster fixture a way to prepare statements and a view of which named statements the
// server holds for a connection.
class ExtendedQueryTest : public ClusterTest {
protected:
    // Prepares with no parameter types, so the server infers them from the SQL. The result is
    // empty after a failure has already been recorded.
    std::optional<Statement> prepared(const std::string& sql) {
        return expect_ok(rt_.run(prepare_typed(client(), sql, {})), sql);
    }
    // Reads pg_prepared_statements on the connection `on`. That view lists only the statements of
    // that session, so it shows exactly what an operation left open there.
    std::vector<std::optional<std::string>> prepared_names(const Client& on) {
        return column(on, "SELECT name FROM pg_prepared_statements");
    }
};

// The cases run in order against one table, so each count depends on the rows the earlier cases
// left behind.
TEST_F(ExtendedQueryTest, ExecuteCountsTheRowsTheCommandAffected) {
    exec("CREATE TABLE " + q("t") + " (id int4, label text)");
    struct Case {
        std::string sql;
        std::uint64_t count;
    };
    // Worked through: the INSERT adds ids 1 to 3. The UPDATE matches none of them because every id
    // is 10 or less. The SELECT counts the 4 rows of generate_series. The DELETE of id < 3 removes
    // ids 1 and 2. The empty text and the CREATE INDEX both count 0.
    const Case cases[] = {
        {"INSERT INTO " + q("t") + " VALUES (1, 'a'), (2, 'b'), (3, 'c')", 3},
        {"UPDATE " + q("t") + " SET label = 'x' WHERE id > 10", 0},
        {"SELECT g FROM generate_series(1, 4) g", 4},
        {"DELETE FROM " + q("t") + " WHERE id < 3", 2},
        {"", 0},
        {"CREATE INDEX ON " + q("t") + " (id)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // With empty `ParamRefs`, `execute` takes SQL text and returns the count alone.
        auto from_text = expect_ok(rt_.run(execute(client(), c.sql, ParamRefs())), "text");
        ASSERT_TRUE(from_text);
        EXPECT_EQ(*from_text, c.count);
    }
    // The same through a statement prepared beforehand.
    auto statement = prepared("INSERT INTO " + q("t") + " SELECT g, 'y' FROM generate_series(1, $1::int4) g");
    ASSERT_TRUE(statement);
    // "7" is sent as text, and the server parses it for the `$1::int4` cast, so generate_series(1,
    // 7) inserts seven rows.
    const std::array<TextValue, 1> seven{TextValue("7")};
    auto inserted = expect_ok(rt_.run(execute(client(), *statement, seven)), "prepared insert");
    ASSERT_TRUE(inserted);
    EXPECT_EQ(*inserted, 7u);
}

TEST_F(ExtendedQueryTest, QueryReturnsRowsInOrder) {
    // `$1` is "3", which bounds the series. `$2` is NULL, so every row's second column is NULL.
    const std::array<TextValue, 2> bounds{TextValue("3"), TextValue(std::nullopt)};
    auto rows = expect_ok(rt_.run(query(client(), "SELECT g, $2::text FROM generate_series(1, $1::int4) g ORDER BY g",
                                        bounds)),
                          "query");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Results arrive in binary. An int4 is four big-endian bytes, so row i holds three zero
        // bytes followed by the byte 1 + i. For example, g = 3 is "\0\0\0\3".
        EXPECT_EQ((*rows)[i].raw_field(0), std::optional<std::string_view>("\0\0\0"s + static_cast<char>(1 + i)));
        EXPECT_EQ((*rows)[i].raw_field(1), std::nullopt);
    }
    EXPECT_EQ((*rows)[0].columns()[0].name(), "g");
}

TEST_F(ExtendedQueryTest, AStatementFromTextIsClosedOnceItsRowsAreGone) {
    // The counter is read before the query runs, and that number names the statement the query
    // creates: "s" followed by the number.
    const std::uint64_t number = NEXT_STATEMENT_ID.load();
    auto rows = expect_ok(rt_.run(query(client(), "SELECT 1", ParamRefs())), "query");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const std::string name = "s" + std::to_string(number);
    EXPECT_EQ(rows->front().statement().name(), name);
    // The rows hold the statement.
    EXPECT_EQ(prepared_names(client()), std::vector<std::optional<std::string>>{name});
    // Dropping the rows releases the statement, which is then closed. The next query on the same
    // connection no longer sees it.
    rows.reset();
    EXPECT_TRUE(prepared_names(client()).empty());

    // `execute` of text keeps nothing, so no statement remains after the count is returned.
    auto count = expect_ok(rt_.run(execute(client(), "SELECT 1", ParamRefs())), "execute");
    ASSERT_TRUE(count);
    EXPECT_TRUE(prepared_names(client()).empty());
}

TEST_F(ExtendedQueryTest, WrongNumberOfValuesSendsNothing) {
    auto statement = prepared("SELECT $1::int4 + $2::int4");
    ASSERT_TRUE(statement);
    // The statement takes two parameters, but three values are given.
    const std::array<TextValue, 3> three{TextValue("1"), TextValue("2"), TextValue("3")};
    auto queried = expect_error(rt_.run(query(client(), *statement, three)), "query");
    ASSERT_TRUE(queried);
    // The count check fails before any request is written. The final SELECT proves that nothing
    // half-sent is left waiting on the connection.
    EXPECT_EQ(queried->kind(), ErrorKind::Parameters);
    EXPECT_EQ(queried->expected_count(), 2u);
    EXPECT_EQ(queried->real_count(), 3u);
    EXPECT_EQ(queried->to_string(), "expected 2 parameters but got 3");
    auto executed = expect_error(rt_.run(execute(client(), *statement, three)), "execute");
    ASSERT_TRUE(executed);
    EXPECT_EQ(executed->kind(), ErrorKind::Parameters);
    EXPECT_EQ(single(client(), "SELECT 'still in step'"), "still in step");
}

// With the types given by the caller, `query_typed_raw` uses the unnamed statement. Its stream
// therefore has an empty name and no parameter list of its own.
TEST_F(ExtendedQueryTest, QueryTypedRawOfACommand) {
    exec("CREATE TABLE " + q("t") + " (id int4, label text)");
    const PgType int4 = *PgType::from_oid(23);
    const PgType text = *PgType::from_oid(25);
    const TextValue id("1");
    const TextValue label("one");
    const std::array<BindArg, 2> args{BindArg{id, int4}, BindArg{label, text}};
    auto stream =
        expect_ok(rt_.run(query_typed_raw(client(), "INSERT INTO " + q("t") + " VALUES ($1, $2)", args)), "insert");
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->columns().empty());
    EXPECT_TRUE(stream->statement().name().empty());
    EXPECT_TRUE(stream->statement().params().empty());
    // For a command, `next()` reaches the end at once. Only after that end does `rows_affected`
    // carry the count, here 1.
    auto end = expect_ok(rt_.run(stream->next()), "next");
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_EQ(stream->rows_affected(), std::optional<std::uint64_t>(1));
    // Nothing named was left on the server.
    EXPECT_TRUE(prepared_names(client()).empty());
}

// The value exceeds the int4 maximum of 2147483647. It can only be accepted because the int8 type
// sent with it makes the server read `$1` as bigint.
TEST_F(ExtendedQueryTest, QueryTypedRawSendsTheGivenTypes) {
    // Sent as int8, the value is wider than int4 could hold.
    const TextValue big("5000000000");
    const PgType int8 = *PgType::from_oid(20);
    const std::array<BindArg, 1> args{BindArg{big, int8}};
    auto stream = expect_ok(rt_.run(query_typed_raw(client(), "SELECT $1 + 1 AS n, pg_typeof($1)::text", args)),
                            "select");
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->columns().size(), 2u);
    EXPECT_EQ(stream->columns()[0].name(), "n");
    // Adding 1 to a bigint keeps the result bigint, so the column type is OID 20.
    EXPECT_EQ(stream->columns()[0].type().oid(), 20u);
    auto rows = expect_ok(rt_.run(collect_rows(std::move(*stream))), "rows");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // pg_typeof confirms that the server used the type that was sent and did not infer one.
    EXPECT_EQ(*rows->front().try_get<std::string_view>(1), "bigint");
}

TEST_F(ExtendedQueryTest, QueryTypedRawFailures) {
    // The Parse fails with a syntax error from the server, which arrives as a Db error with
    // SQLSTATE 42601.
    auto syntax = expect_error(rt_.run(query_typed_raw(client(), "SELEC 1", {})), "syntax error");
    ASSERT_TRUE(syntax);
    EXPECT_EQ(syntax->kind(), ErrorKind::Db);
    EXPECT_EQ(code_of(*syntax), "42601");

    const TextValue bad("not a number");
    const PgType int4 = *PgType::from_oid(23);
    const std::array<BindArg, 1> args{BindArg{bad, int4}};
    // The text is rejected when the server parses it as int4, with SQLSTATE 22P02. The SELECT
    // afterwards shows that the connection stays usable after the failure.
    auto refused = expect_error(rt_.run(query_typed_raw(client(), "SELECT $1", args)), "bad value");
    ASSERT_TRUE(refused);
    EXPECT_EQ(code_of(*refused), "22P02");
    EXPECT_EQ(single(client(), "SELECT 'still in step'"), "still in step");
}

TEST_F(ExtendedQueryTest, QueryTypedRawLooksUpCustomColumnTypes) {
    // An enum in the test's schema has an OID that is not built in, so the stream must look up its
    // name, schema and labels on the server.
    exec("CREATE TYPE " + q("mood") + " AS ENUM ('sad', 'happy')");
    auto stream = expect_ok(rt_.run(query_typed_raw(client(), "SELECT 'happy'::" + q("mood") + " AS m", {})),
                            "select");
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->columns().size(), 1u);
    const PgType& type = stream->columns()[0].type();
    // The OID is checked against the server's own regtype cast of the qualified name.
    EXPECT_EQ(type.oid(), oid_of_type(q("mood")));
    EXPECT_EQ(type.name(), "mood");
    EXPECT_EQ(type.schema(), schema_);
    ASSERT_EQ(type.kind().tag(), PgTypeKind::Tag::Enum);
    // The labels come back in the order they were declared.
    EXPECT_EQ(std::vector<std::string>(type.kind().labels().begin(), type.kind().labels().end()),
              (std::vector<std::string>{"sad", "happy"}));
    auto rows = expect_ok(rt_.run(collect_rows(std::move(*stream))), "rows");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // The raw field of an enum holds its label text.
    EXPECT_EQ(rows->front().raw_field(0), std::optional<std::string_view>("happy"));
}

// The one-shot query's rows come before the lookup's answer on the
// connection; far more of them than the response channel holds must not
// keep the lookup from finishing.
TEST_F(ExtendedQueryTest, LookupWhileTheQuerysOwnLargeAnswerIsUnread) {
    // That many rows far outnumber what the response channel holds. The lookup's answer therefore
    // queues behind them.
    constexpr int kRows = 20000;
    exec("CREATE TYPE " + q("mood") + " AS ENUM ('sad', 'fine', 'happy')");
    // The label index is g % 3 + 1. g = 1 gives 2 ('fine'), g = 2 gives 3 ('happy'), and g = 20000
    // leaves remainder 2, giving 'happy'. These are the values checked below.
    exec("CREATE TABLE " + q("big") + " AS SELECT g AS id, (ARRAY['sad', 'fine', 'happy'])[g % 3 + 1]::" +
         q("mood") + " AS m, repeat('x', 20) AS pad FROM generate_series(1, " + std::to_string(kRows) + ") g");
    // A connection that has looked up nothing yet.
    auto fresh = connect();
    // A new connection has an empty type cache, so the enum must be looked up while this query's
    // rows are unread.
    ASSERT_TRUE(fresh);
    auto stream = expect_ok(
        rt_.run(query_typed_raw(fresh->client, "SELECT id, m, pad FROM " + q("big") + " ORDER BY id", {})),
        "select");
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->columns().size(), 3u);
    EXPECT_EQ(stream->columns()[1].type().kind().tag(), PgTypeKind::Tag::Enum);
    // All rows must arrive, and in order, after the lookup has finished.
    auto rows = expect_ok(rt_.run(collect_rows(std::move(*stream))), "rows");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(rows->front().raw_field(1), std::optional<std::string_view>("fine"));
    EXPECT_EQ(rows->back().raw_field(1), std::optional<std::string_view>("happy"));
    EXPECT_EQ((*rows)[1].raw_field(1), std::optional<std::string_view>("happy"));

    // Once the type is cached, the rows are streamed without being held.
    auto again = expect_ok(
        rt_.run(query_typed_raw(fresh->client, "SELECT m FROM " + q("big") + " WHERE id <= 3 ORDER BY id", {})),
        "select again");
    ASSERT_TRUE(again);
    // Now that the type is cached, the first row can be read on its own. Row id 1 is 'fine'.
    auto first = expect_ok(rt_.run(again->next()), "first row");
    // `next()` gives an outer result and an inner optional row. Both must be present for a row to
    // exist.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->raw_field(0), std::optional<std::string_view>("fine"));
}

// ---- what each operation sends, and how many answers it waits for ---------

// The rows of `op`, run against the fake server.
using RowsFuture = std::future<WireResult<std::vector<Row>>>;

// Turns a started stream into the list of its rows, so that the harness can wait on one future. An
// error from starting is passed on as it is.
boost::asio::awaitable<WireResult<std::vector<Row>>> rows_of(boost::asio::awaitable<WireResult<RowStream>> started) {
    auto stream = co_await std::move(started);
    if (!stream) co_return std::move(stream).error();
    co_return co_await collect_rows(std::move(*stream));
}

// Builds a RowDescription of one column named `name`: table OID 0, column number 0, type OID 23,
// size 4, modifier -1, and format 1 (binary).
std::string int4_row(std::string_view name) {
    std::string body;
    test::put_i16(body, 1);
    test::put_cstr(body, name);
    test::put_i32(body, 0);
    test::put_i16(body, 0);
    test::put_i32(body, 23);
    test::put_i16(body, 4);
    test::put_i32(body, -1);
    test::put_i16(body, 1);
    return test::message('T', body);
}

// One DataRow holding the binary int4 1, followed by its CommandComplete tag.
const std::string kOneRow = test::be::data_row({"\0\0\0\x01"s}) + test::be::command_complete("SELECT 1");

TEST(ExtendedQueryRoundTrips, QueryOfTextPreparesBindsAndCloses) {
    ConnectionHarness harness;
    const std::uint64_t number = NEXT_STATEMENT_ID.load();
    // A query of text takes two exchanges: Parse, Describe, Sync to prepare, then Bind, Execute,
    // Sync to run.
    RowsFuture pending = harness.spawn(query(harness.client(), "SELECT 1 AS one", ParamRefs()));
    // First exchange: the prepare.
    EXPECT_EQ(test::read_request(harness.server()), "PDS");
    harness.server().send(test::be::parse_complete() + test::be::parameter_description({}) + int4_row("one") +
                          test::be::ready_for_query());
    // Second exchange: Bind and Execute of the new statement.
    auto [bind, bind_body] = harness.server().read_message();
    EXPECT_EQ(bind, 'B');
    // The Bind body starts with the empty portal name's NUL, then 's', the digits of the number,
    // and a NUL. For number 12 that is the 5 bytes "\0s12\0".
    EXPECT_EQ(bind_body.substr(0, 2 + std::to_string(number).size() + 1), "\0s"s + std::to_string(number) + '\0');
    EXPECT_EQ(test::read_request(harness.server()), "ES");
    harness.server().send(test::be::bind_complete() + kOneRow + test::be::ready_for_query());
    auto rows = test::await_future(pending);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(*rows) << cause_chain(rows->error());
    ASSERT_EQ((*rows)->size(), 1u);
    // Not waited for: the Close once the rows are gone.
    rows.reset();
    // Releasing the rows sends a Close of the statement and a Sync. The query does not wait for
    // the answer to them.
    harness.server().expect(test::fe::close_statement("s" + std::to_string(number)) + test::fe::sync());
}

TEST(ExtendedQueryRoundTrips, QueryOfAStatementIsOneExchange) {
    ConnectionHarness harness;
    // The statement is already described and unnamed, so only Bind, Execute and Sync are sent.
    const Statement statement = Statement::unnamed({}, {Column("one", *PgType::from_oid(23), 0, 0, -1)});
    RowsFuture pending = harness.spawn(query(harness.client(), statement, ParamRefs()));
    EXPECT_EQ(test::read_request(harness.server()), "BES");
    harness.server().send(test::be::bind_complete() + kOneRow + test::be::ready_for_query());
    auto rows = test::await_future(pending);
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ((*rows)->size(), 1u);
}

TEST(ExtendedQueryRoundTrips, QueryTypedRawIsOneExchange) {
    ConnectionHarness harness;
    RowsFuture pending = harness.spawn(rows_of(query_typed_raw(harness.client(), "SELECT 1 AS one", {})));
    // All five messages go out as one request, and one reply answers all of them.
    EXPECT_EQ(test::read_request(harness.server()), "PDBES");
    harness.server().send(test::be::parse_complete() + test::be::parameter_description({}) + int4_row("one") +
                          test::be::bind_complete() + kOneRow + test::be::ready_for_query());
    auto rows = test::await_future(pending);
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ((*rows)->size(), 1u);
}

TEST(ExtendedQueryRoundTrips, ExecuteOfTextPreparesBindsAndCloses) {
    ConnectionHarness harness;
    const std::uint64_t number = NEXT_STATEMENT_ID.load();
    auto pending = harness.spawn(execute(harness.client(), "DELETE FROM t", ParamRefs()));
    // Execute of text also prepares first. The NoData answer to the Describe shows that it returns
    // no rows.
    EXPECT_EQ(test::read_request(harness.server()), "PDS");
    harness.server().send(test::be::parse_complete() + test::be::parameter_description({}) + test::be::no_data() +
                          test::be::ready_for_query());
    EXPECT_EQ(test::read_request(harness.server()), "BES");
    harness.server().send(test::be::bind_complete() + test::be::command_complete("DELETE 12") +
                          test::be::ready_for_query());
    // The Close of the statement follows without waiting for the server to answer it. The count of
    // 12 is taken from the tag "DELETE 12".
    harness.server().expect(test::fe::close_statement("s" + std::to_string(number)) + test::fe::sync());
    auto count = test::await_future(pending);
    ASSERT_TRUE(count && *count);
    EXPECT_EQ(**count, 12u);
}

TEST(ExtendedQueryRoundTrips, ExecuteRefusesWhatAnExecuteDoesNotAnswer) {
    // A PortalSuspended ('s'), a RowDescription and a CopyOutResponse. Each of these must make the
    // row count fail as an unexpected message.
    const std::string answers[] = {test::message('s', {}), int4_row("a"), test::be::copy_out_response()};
    for (const std::string& answer : answers) {
        // Each answer gets its own harness, so one refused answer cannot affect the next.
        ConnectionHarness harness;
        const Statement statement = Statement::unnamed({}, {});
        auto pending = harness.spawn(execute(harness.client(), statement, ParamRefs()));
        EXPECT_EQ(test::read_request(harness.server()), "BES");
        harness.server().send(test::be::bind_complete() + answer + test::be::ready_for_query());
        auto count = test::await_future(pending);
        ASSERT_TRUE(count);
        ASSERT_FALSE(*count);
        EXPECT_EQ(count->error().kind(), ErrorKind::UnexpectedMessage);
    }
}

// Three values for two parameter types are refused before anything is written.
TEST(ExtendedQueryRoundTrips, AValueCountMismatchLeavesNothingOnTheWire) {
    ConnectionHarness harness;
    const Statement two = Statement::unnamed({*PgType::from_oid(23), *PgType::from_oid(23)}, {});
    const std::array<TextValue, 3> three{TextValue("1"), TextValue("2"), TextValue("3")};
    auto refused = harness.spawn(execute(harness.client(), two, three));
    auto error = test::await_future(refused);
    ASSERT_TRUE(error);
    ASSERT_FALSE(*error);
    EXPECT_EQ(error->error().kind(), ErrorKind::Parameters);
    // The next request is the first thing the server reads.
    auto pending = harness.spawn(harness.client().batch_execute("SELECT 1"));
    // The first message the server reads must be this Query. Any Bind from the refused call would
    // arrive before it and fail this expectation.
    harness.server().expect(test::fe::query("SELECT 1"));
    harness.server().send(test::be::command_complete("SELECT 1") + test::be::ready_for_query());
    auto done = test::await_future(pending);
    ASSERT_TRUE(done && *done);
}

}  // namespace
}  // namespace zun::wire
