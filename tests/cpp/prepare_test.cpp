// Named statements: their life on the server from prepare to the Close of
// the last handle, the process-wide naming, the parameter and column
// descriptions the server gives, and descriptions a real server never sends.

#include "extended_query_support.hpp"
#include "support/connection_harness.hpp"

#include "wire/statements/prepare.hpp"
#include "wire/statements/query.hpp"
#include "wire/statements/type_lookup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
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
using test::expect_error;
using test::expect_ok;
using test::first_cause;

// Exercises named prepared statements, first against a live server and then against a scripted
// one. PrepareTest prepares on a cluster connection through prepare_typed and reads
// pg_prepared_statements to see which names the server holds. name_for rebuilds the "s<n>" name
// that the process-wide NEXT_STATEMENT_ID counter hands out, so each test reads the counter first
// and then expects n, n+1 and so on, in the order the prepares happen. The PrepareMalformed tests
// use a ConnectionHarness instead: each spawns a prepare, reads the requests the client wrote,
// sends back a hand-built answer, and checks the error and the Close that follows it.
std::string name_for(std::uint64_t number) { return fmt::format("s{}", number); }

class PrepareTest : public ClusterTest {
protected:
    // An empty types list leaves every parameter type to the server. Callers assert that the
    // returned statement is present before they dereference it.
    std::optional<Statement> prepare_on(const Client& on, const std::string& sql,
                                        std::vector<PgType> types = {}) {
        return expect_ok(rt_.run(prepare_typed(on, sql, types)), sql);
    }

    // The names come back as optionals because a selected column may be NULL. Sorting by name
    // makes the list stable between calls.
    std::vector<std::optional<std::string>> prepared_names(const Client& on) {
        return column(on, "SELECT name FROM pg_prepared_statements ORDER BY name");
    }

    // Each call sends a fresh query, so its answer reflects every message sent earlier on that
    // connection, including any queued Close.
    bool listed(const Client& on, std::string_view name) {
        const auto names = prepared_names(on);
        return std::find(names.begin(), names.end(), std::optional<std::string>(std::string(name))) != names.end();
    }
};

TEST_F(PrepareTest, StatementLivesOnTheServerUntilItsLastHandleGoes) {
    exec("CREATE TABLE " + q("items") + " (id int4 PRIMARY KEY, label text)");
    auto statement = prepare_on(client(), "INSERT INTO " + q("items") + " VALUES ($1, $2)");
    ASSERT_TRUE(statement);
    // The name is copied out now because the statement object is reset further down, while the
    // name is still needed to query the catalog.
    const std::string name(statement->name());
    ASSERT_EQ(statement->params().size(), 2u);
    // The types are inferred from the table: $1 goes into id (int4, 23) and $2 into label (text,
    // 25).
    EXPECT_EQ(statement->params()[0].oid(), 23u);
    EXPECT_EQ(statement->params()[1].oid(), 25u);
    EXPECT_TRUE(statement->columns().empty());

    constexpr int kRuns = 40;
    // Each run binds the same statement with new values and expects one inserted row. The ids 0 to
    // 39 never collide with the primary key.
    for (int i = 0; i < kRuns; ++i) {
        const std::array<TextValue, 2> values{TextValue(std::to_string(i)), TextValue("item " + std::to_string(i))};
        auto inserted = expect_ok(rt_.run(execute(client(), *statement, values)), "insert");
        ASSERT_TRUE(inserted);
        EXPECT_EQ(*inserted, 1u);
    }
    EXPECT_EQ(single(client(), "SELECT count(*) FROM " + q("items")), std::to_string(kRuns));
    // Every execution bound the one statement prepared above; none prepared
    // it again.
    EXPECT_EQ(single(client(), "SELECT generic_plans + custom_plans FROM pg_prepared_statements WHERE name = '" +
                                   name + "'"),
              std::to_string(kRuns));

    // The copy is a second handle to the same server statement, so the statement must outlive the
    // reset of the first handle.
    std::optional<Statement> copy = statement;
    statement.reset();
    // A copy still holds it: nothing was sent.
    EXPECT_TRUE(listed(client(), name));
    // Dropping the last handle is what queues the Close.
    copy.reset();
    // The Close is queued behind nothing else and before this query, whose
    // answer therefore sees it done.
    EXPECT_FALSE(listed(client(), name));
}

TEST_F(PrepareTest, NamesComeFromOneCounterForEveryConnection) {
    auto other = connect();
    ASSERT_TRUE(other);
    // The counter is read just before the prepares, so the statements below take first, first+1
    // and so on, in the order they are prepared.
    const std::uint64_t first = NEXT_STATEMENT_ID.load();

    auto on_main = prepare_on(client(), "SELECT 1");
    auto on_other = prepare_on(other->client, "SELECT 2");
    ASSERT_TRUE(on_main && on_other);
    EXPECT_EQ(on_main->name(), name_for(first));
    // The second connection's statement takes the next number, which shows one counter shared
    // across connections rather than one per connection.
    EXPECT_EQ(on_other->name(), name_for(first + 1));

    // A statement the server refuses spends its number and leaves the
    // connection usable.
    auto refused = expect_error(rt_.run(prepare_typed(client(), "SELEC 1", {})), "syntax error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), ErrorKind::Db);
    // 42601 is the server's code for the syntax error matched above.
    EXPECT_EQ(test::code_of(*refused), "42601");

    auto after = prepare_on(client(), "SELECT 3");
    ASSERT_TRUE(after);
    // Worked numbers: "SELECT 1" took first, "SELECT 2" took first+1, the refused text took
    // first+2, so this prepare gets first+3.
    EXPECT_EQ(after->name(), name_for(first + 3));
    EXPECT_TRUE(listed(client(), after->name()));
    // The refused statement's name was used up, but the server never created a statement under it.
    EXPECT_FALSE(listed(client(), name_for(first + 2)));
    // Statements are per connection.
    EXPECT_FALSE(listed(client(), on_other->name()));
}

TEST_F(PrepareTest, CatalogStatementsTakeTheNumbersAfterTheirPrepare) {
    // The enum is created before the fresh connection opens, so that connection has never looked
    // up this type.
    exec("CREATE TYPE " + q("mood") + " AS ENUM ('sad', 'ok', 'happy')");
    // A fresh connection has prepared no catalog statement yet.
    auto fresh = connect();
    ASSERT_TRUE(fresh);
    // The counter is read after connecting, so any statement prepared while connecting does not
    // shift the numbers checked below.
    const std::uint64_t first = NEXT_STATEMENT_ID.load();
    auto statement = prepare_on(fresh->client, "SELECT $1::" + q("mood"));
    ASSERT_TRUE(statement);
    EXPECT_EQ(statement->name(), name_for(first));
    ASSERT_EQ(statement->params().size(), 1u);
    EXPECT_EQ(statement->params()[0].kind().tag(), PgTypeKind::Tag::Enum);

    const TypeCache& cache = fresh->client.inner()->type_cache();
    ASSERT_TRUE(cache.typeinfo());
    ASSERT_TRUE(cache.typeinfo_enum());
    // The user statement takes its number first. Resolving its enum parameter then prepares the
    // typeinfo statement (first+1) and after it the enum statement (first+2) on the same
    // connection.
    EXPECT_EQ(cache.typeinfo()->name(), name_for(first + 1));
    EXPECT_EQ(cache.typeinfo_enum()->name(), name_for(first + 2));
    // An enum needs no composite lookup, so that catalog statement was never prepared.
    EXPECT_FALSE(cache.typeinfo_composite());
    EXPECT_TRUE(listed(fresh->client, name_for(first + 1)));
    EXPECT_TRUE(listed(fresh->client, name_for(first + 2)));
}

TEST_F(PrepareTest, DescribesParametersAsTheServerInfersThem) {
    struct Case {
        const char* sql;
        std::vector<PgType> given;
        std::vector<std::uint32_t> params;
        std::vector<std::uint32_t> columns;
    };
    // The dereference relies on from_oid knowing oid 20, which the cases below use as int8.
    const auto int8 = *PgType::from_oid(20);
    // An untyped "SELECT $1" comes back as text (25). A given type is sent as-is and echoed in the
    // column. An empty query and a DDL statement describe no parameters and no columns.
    const Case cases[] = {
        {"SELECT $1::int4 + 1", {}, {23}, {23}},
        {"SELECT $1", {}, {25}, {25}},
        {"SELECT $1", {int8}, {20}, {20}},
        // Given types fill the Parse; the rest are the server's choice.
        {"SELECT $1, $2::bool", {int8}, {20, 16}, {20, 16}},
        {"CREATE TEMP TABLE IF NOT EXISTS nothing_here (a int)", {}, {}, {}},
        {"", {}, {}, {}},
    };
    // All cases share one client, and each statement is released when its iteration ends.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        auto statement = prepare_on(client(), c.sql, c.given);
        ASSERT_TRUE(statement);
        std::vector<std::uint32_t> params, columns;
        for (const auto& type : statement->params()) params.push_back(type.oid());
        for (const auto& column : statement->columns()) columns.push_back(column.type().oid());
        EXPECT_EQ(params, c.params);
        EXPECT_EQ(columns, c.columns);
    }
}

TEST_F(PrepareTest, DescribesColumnsAsSent) {
    exec("CREATE TABLE " + q("items") + " (id int4, label varchar(10), note text)");
    // The table's OID arrives as text, so it is parsed with stoul before being compared with the
    // column's table_oid.
    const std::string table_oid = single(client(), "SELECT '" + q("items") + "'::regclass::oid");
    auto statement = prepare_on(client(), "SELECT note, label, id + 1 AS next FROM " + q("items"));
    ASSERT_TRUE(statement);
    const auto columns = statement->columns();
    ASSERT_EQ(columns.size(), 3u);

    EXPECT_EQ(columns[0].name(), "note");
    EXPECT_EQ(columns[0].type().oid(), 25u);
    // Table columns are numbered from 1 in declaration order (id=1, label=2, note=3), which is why
    // note is 3 even though it is selected first.
    EXPECT_EQ(columns[0].table_oid(), std::optional<std::uint32_t>(std::stoul(table_oid)));
    EXPECT_EQ(columns[0].column_id(), std::optional<std::int16_t>(3));
    // Text carries no modifier, so -1 is expected.
    EXPECT_EQ(columns[0].type_modifier(), -1);

    EXPECT_EQ(columns[1].name(), "label");
    EXPECT_EQ(columns[1].type().oid(), 1043u);
    EXPECT_EQ(columns[1].column_id(), std::optional<std::int16_t>(2));
    EXPECT_EQ(columns[1].type_modifier(), 14);  // 10 characters plus the 4-byte header

    // Computed: neither table nor attribute.
    EXPECT_EQ(columns[2].name(), "next");
    EXPECT_EQ(columns[2].type().oid(), 23u);
    // An expression column carries a zero table OID and attribute number, and these surface as
    // nullopt.
    EXPECT_EQ(columns[2].table_oid(), std::nullopt);
    EXPECT_EQ(columns[2].column_id(), std::nullopt);
}

TEST_F(PrepareTest, DescribesCustomParameterAndColumnTypes) {
    exec("CREATE TYPE " + q("mood") + " AS ENUM ('sad', 'happy')");
    exec("CREATE DOMAIN " + q("positive") + " AS int4 CHECK (VALUE > 0)");
    exec("CREATE TYPE " + q("pair") + " AS (a int4, m " + q("mood") + ")");
    exec("CREATE TYPE " + q("floatrange") + " AS RANGE (subtype = float8)");
    struct Case {
        std::string type;
        PgTypeKind::Tag tag;
        bool described_as_base = false;
    };
    const Case cases[] = {
        {q("mood"), PgTypeKind::Tag::Enum},
        // The server describes a result column of a domain by the domain's
        // base type.
        {q("positive"), PgTypeKind::Tag::Domain, true},
        {q("pair"), PgTypeKind::Tag::Composite},
        {q("mood") + "[]", PgTypeKind::Tag::Array},
        {q("floatrange"), PgTypeKind::Tag::Range},
        {"citext", PgTypeKind::Tag::Simple},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto statement = prepare_on(client(), "SELECT $1::" + c.type + " AS v");
        ASSERT_TRUE(statement);
        // The expected OID is looked up on the server, because custom types get OIDs only when
        // they are created.
        const std::uint32_t oid = oid_of_type(c.type);
        ASSERT_EQ(statement->params().size(), 1u);
        ASSERT_EQ(statement->columns().size(), 1u);
        EXPECT_EQ(statement->params()[0].oid(), oid);
        EXPECT_EQ(statement->params()[0].kind().tag(), c.tag);
        const PgType& column_type = statement->columns()[0].type();
        // For the domain case the column type must equal the parameter's base type exactly, while
        // the parameter itself keeps the domain's OID.
        if (c.described_as_base) {
            EXPECT_EQ(column_type, *statement->params()[0].kind().base());
            continue;
        }
        EXPECT_EQ(column_type.oid(), oid);
        EXPECT_EQ(column_type.kind().tag(), c.tag);
        // Every non-domain case, the citext case included, is expected to be resolved as a
        // non-builtin type.
        EXPECT_FALSE(column_type.is_builtin());
    }
}

// ---- descriptions a real server never sends ------------------------------

struct Scripted {
    // Labels the case in the trace output.
    const char* name;
    // The message bytes sent back after ParseComplete and before ReadyForQuery.
    std::string answer;  // after ParseComplete
    // The text that first_cause must report for the resulting error.
    std::string cause;
    ErrorKind kind;
};

// `count` announced, then `bytes` bytes of int4 OIDs (the last one possibly
// cut short).
std::string parameter_body(std::int16_t count, std::size_t bytes) {
    std::string oids;
    while (oids.size() < bytes) test::put_i32(oids, 23);
    std::string body;
    test::put_i16(body, count);
    return test::message('t', body + oids.substr(0, bytes));
}

// The bytes after the NUL-ended name follow the RowDescription field layout: table OID 0,
// attribute 0, type OID 23, size 4, modifier -1, format 1. That is 18 fixed bytes, so
// field_bytes("a") is 20 bytes long.
std::string field_bytes(std::string_view name) {
    std::string body;
    test::put_cstr(body, name);
    test::put_i32(body, 0);
    test::put_i16(body, 0);
    test::put_i32(body, 23);
    test::put_i16(body, 4);
    test::put_i32(body, -1);
    test::put_i16(body, 1);
    return body;
}

// The announced count is written independently of the fields that follow, so the two can disagree
// on purpose.
std::string row_description_body(std::int16_t count, std::string fields) {
    std::string body;
    test::put_i16(body, count);
    return test::message('T', body + fields);
}

TEST(PrepareMalformed, RefusesDescriptionsThatDoNotAddUp) {
    // Worked numbers: (2, 12) leaves a third int4 unread after the two announced ones, so it is
    // "not drained". (2, 6) runs out inside the second OID. Cutting "a"'s field to 8 bytes keeps
    // the name, table OID and attribute but stops before the type OID.
    const Scripted cases[] = {
        {"two parameters and twelve bytes", parameter_body(2, 12) + test::be::no_data(),
         "invalid message length: parameters is not drained", ErrorKind::Parse},
        {"two parameters and six bytes", parameter_body(2, 6) + test::be::no_data(), "failed to fill whole buffer",
         ErrorKind::Parse},
        {"a field name without its NUL", parameter_body(0, 0) + row_description_body(1, "abc"), "unexpected EOF",
         ErrorKind::Parse},
        {"one field announced, two sent",
         parameter_body(0, 0) + row_description_body(1, field_bytes("a") + field_bytes("b")),
         "invalid message length: field is not drained", ErrorKind::Parse},
        {"a field cut short", parameter_body(0, 0) + row_description_body(1, field_bytes("a").substr(0, 8)),
         "failed to fill whole buffer", ErrorKind::Parse},
        {"a field name that is not UTF-8", parameter_body(0, 0) + row_description_body(1, field_bytes("a\xff")),
         "invalid utf-8 sequence of 1 bytes from index 1", ErrorKind::Parse},
        {"no parameter description", test::be::no_data(), "<none>", ErrorKind::UnexpectedMessage},
        {"a BindComplete for a result", parameter_body(0, 0) + test::be::bind_complete(), "<none>",
         ErrorKind::UnexpectedMessage},
    };
    for (const Scripted& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionHarness harness;
        // The prepare is given no types, so the Parse announces none.
        auto pending = harness.spawn(prepare(harness.client().inner(), "SELECT 1", {}));
        // The client writes Parse, Describe and Sync before any answer arrives.
        EXPECT_EQ(test::read_request(harness.server()), "PDS");
        // Every scripted answer is framed by ParseComplete and ReadyForQuery, so only its middle
        // varies from case to case.
        harness.server().send(test::be::parse_complete() + c.answer + test::be::ready_for_query());
        auto result = test::await_future(pending);
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().kind(), c.kind);
        EXPECT_EQ(first_cause(result->error()), c.cause);
        // The server parsed the statement: the failed prepare closes it.
        EXPECT_EQ(test::read_request(harness.server()), "CS");
    }
}

TEST(PrepareMalformed, AFailedTypeLookupClosesTheParsedStatement) {
    ConnectionHarness harness;
    // Read before the prepare, so the user statement is named s<number>; the catalog statement it
    // triggers takes a later number.
    const std::uint64_t number = NEXT_STATEMENT_ID.load();
    auto pending = harness.spawn(prepare(harness.client().inner(), "SELECT $1", {}));
    EXPECT_EQ(test::read_request(harness.server()), "PDS");
    // The parameter OID is one this client has not cached, which forces a catalog lookup.
    harness.server().send(test::be::parse_complete() + test::be::parameter_description({987654}) +
                          test::be::no_data() + test::be::ready_for_query());
    // The custom parameter type is looked up through a catalog statement,
    // which the server refuses.
    EXPECT_EQ(test::read_request(harness.server()), "PDS");
    harness.server().send(test::be::error_response("42501", "permission denied for table pg_type") +
                          test::be::ready_for_query());
    auto result = test::await_future(pending);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    // The Close is read as a whole message so that its body can be checked: 'S' marks a statement,
    // followed by the NUL-ended name.
    auto [tag, body] = harness.server().read_message();
    EXPECT_EQ(tag, 'C');
    // The Close names the user's statement, not the catalog one that failed.
    EXPECT_EQ(test::printable(body), test::printable("S" + name_for(number) + '\0'));
    EXPECT_EQ(test::read_request(harness.server()), "S");
}

TEST(PrepareMalformed, AnswerThatDoesNotStartWithParseComplete) {
    ConnectionHarness harness;
    auto pending = harness.spawn(prepare(harness.client().inner(), "SELECT 1", {}));
    EXPECT_EQ(test::read_request(harness.server()), "PDS");
    // A BindComplete arrives where ParseComplete must come first.
    harness.server().send(test::be::bind_complete() + test::be::ready_for_query());
    auto result = test::await_future(pending);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind(), ErrorKind::UnexpectedMessage);
    // The error carries only the top-level message here.
    EXPECT_EQ(result->error().to_string(), "unexpected message from server");
}

TEST(PrepareMalformed, SendsTheGivenTypesAndTheNameItTook) {
    ConnectionHarness harness;
    const std::uint64_t number = NEXT_STATEMENT_ID.load();
    const std::array<PgType, 2> types{*PgType::from_oid(20), *PgType::from_oid(25)};
    auto pending = harness.spawn(prepare(harness.client().inner(), "SELECT $1, $2", types));
    // The Parse is read on its own so its body can be compared byte for byte.
    auto [tag, body] = harness.server().read_message();
    ASSERT_EQ(tag, 'P');
    // The Parse body: the statement name and the SQL, each NUL-ended, then an i16 type count and
    // one i32 OID per given type.
    std::string expected = name_for(number) + '\0' + "SELECT $1, $2"s + '\0';
    test::put_i16(expected, 2);
    test::put_i32(expected, 20);
    test::put_i32(expected, 25);
    EXPECT_EQ(test::printable(body), test::printable(expected));
    // The rest of the request is Describe and Sync.
    EXPECT_EQ(test::read_request(harness.server()), "DS");
    harness.server().send(test::be::parse_complete() + test::be::parameter_description({20, 25}) +
                          test::be::no_data() + test::be::ready_for_query());
    auto result = test::await_future(pending);
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << cause_chain(result->error());
    // The statement keeps the name that appeared in the Parse it sent.
    EXPECT_EQ((*result)->name(), name_for(number));
}

}  // namespace
}  // namespace zun::wire
