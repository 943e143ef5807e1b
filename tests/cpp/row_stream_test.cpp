// Rows and row streams: typed reads of a row's fields, the stream of an
// Execute with its rows-affected count and its failures, against the test
// server, plus rows and tags a real server does not send, from the fake one.

#include "extended_query_support.hpp"
#include "support/connection_harness.hpp"

#include "wire/statements/prepare.hpp"
#include "wire/statements/query.hpp"
#include "wire/statements/row.hpp"
#include "wire/statements/row_set.hpp"
#include "wire/statements/row_stream.hpp"

#include <fmt/format.h>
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
using test::expect_error;
using test::expect_ok;
using test::first_cause;

// ---- typed reads ---------------------------------------------------------

// A row over the given columns and raw fields, as a DataRow would give it.
Row make_row(std::vector<PgType> types, const std::vector<std::optional<std::string>>& fields) {
    // Columns are named c0, c1 and so on, one for each given type.
    std::vector<Column> columns;
    for (std::size_t i = 0; i < types.size(); ++i) columns.emplace_back(fmt::format("c{}", i), types[i], 0, 0, -1);
    std::string body;
    // For fields {"ab", nullopt, "c"} the body becomes "abc", with ranges {0,2}, none and {2,3}. A
    // NULL field keeps an empty range and adds no bytes.
    std::vector<std::optional<backend::FieldRange>> ranges;
    for (const auto& field : fields) {
        if (!field) {
            ranges.emplace_back();
            continue;
        }
        const auto start = static_cast<std::uint32_t>(body.size());
        body += *field;
        ranges.push_back(backend::FieldRange{start, static_cast<std::uint32_t>(body.size())});
    }
    // All fields share one buffer, and the row reads each field through its range into it.
    return Row(Statement::unnamed({}, std::move(columns)), Bytes::copy_from(body), std::move(ranges));
}

// The OID must be a known built-in, because the result is dereferenced unchecked.
PgType builtin(std::uint32_t oid) { return *PgType::from_oid(oid); }

TEST(RowTryGet, ReadsEachTargetFromTheTypesItAccepts) {
    // These are types made by name in public, not built-ins. The reads below show that citext
    // reads as plain text and that ltree drops a leading version byte of 1.
    const PgType citext = PgType::create("citext", 70001, PgTypeKind::simple(), "public");
    const PgType ltree = PgType::create("ltree", 70002, PgTypeKind::simple(), "public");
    const Row row = make_row({builtin(26), builtin(26), builtin(18), builtin(19), builtin(1043), citext, ltree,
                              builtin(25)},
                             {"\x00\x00\x01\x00"s, std::nullopt, "e", "pg_type", "", "MiXed", "\x01" "a.b",
                              std::nullopt});
    ASSERT_EQ(row.len(), 8u);

    // The four bytes 00 00 01 00 read big-endian give 256.
    EXPECT_EQ(*row.try_get<std::uint32_t>(0), 256u);
    // An optional target takes a NULL field as nullopt, where a plain target would fail.
    EXPECT_EQ(*row.try_get<std::optional<std::uint32_t>>(0), std::optional<std::uint32_t>(256u));
    EXPECT_EQ(*row.try_get<std::optional<std::uint32_t>>(1), std::nullopt);
    // A one-byte char field reads into int8 as its byte.
    EXPECT_EQ(*row.try_get<std::int8_t>(2), 'e');
    EXPECT_EQ(*row.try_get<std::string_view>(3), "pg_type");
    EXPECT_EQ(*row.try_get<std::string_view>(4), "");
    EXPECT_EQ(*row.try_get<std::string_view>(5), "MiXed");
    EXPECT_EQ(*row.try_get<std::string_view>(6), "a.b");
    EXPECT_EQ(*row.try_get<std::optional<std::string_view>>(7), std::nullopt);
    // raw_field gives a field's bytes unchecked, with NULL as nullopt.
    EXPECT_EQ(row.raw_field(1), std::nullopt);
    EXPECT_EQ(row.raw_field(3), std::optional<std::string_view>("pg_type"));
}

TEST(RowTryGet, Failures) {
    const PgType ltree = PgType::create("ltree", 70002, PgTypeKind::simple(), "public");
    const PgType mood = PgType::create("mood", 70003, PgTypeKind::enumeration({"a"}), "shop");
    // The fields line up with the failure cases below: a three-byte and a five-byte OID, a binary
    // int4, a NULL, two chars, text with a bad byte, an ltree of version 2, and an enum value.
    const Row row = make_row({builtin(26), builtin(26), builtin(23), builtin(25), builtin(18), builtin(25), ltree,
                              mood},
                             {"\x00\x00\x01"s, "\x00\x00\x00\x01\x02"s, "\x00\x00\x00\x07"s, std::nullopt, "ab",
                              "a\xff", "\x02" "a", "a"});
    struct Case {
        const char* name;
        WireResult<int> result;  // only the error is looked at
        ErrorKind kind;
        std::string cause;
    };
    // fails reduces results of different target types to one WireResult<int> so they fit a single
    // table. A success becomes 0, which the loop then rejects.
    const auto fails = [](auto result) -> WireResult<int> {
        if (result) return 0;
        return std::move(result).error();
    };
    const Case cases[] = {
        {"an OID field too short", fails(row.try_get<std::uint32_t>(0)), ErrorKind::FromSql,
         "failed to fill whole buffer"},
        {"an OID field too long", fails(row.try_get<std::uint32_t>(1)), ErrorKind::FromSql, "invalid buffer size"},
        {"int4 read as text", fails(row.try_get<std::string_view>(2)), ErrorKind::FromSql,
         "cannot convert between PostgreSQL type int4 and a string"},
        {"int4 read as an OID", fails(row.try_get<std::optional<std::uint32_t>>(2)), ErrorKind::FromSql,
         "cannot convert between PostgreSQL type int4 and an OID"},
        {"NULL read as text", fails(row.try_get<std::string_view>(3)), ErrorKind::FromSql,
         "a Postgres value was `NULL`"},
        {"a char field of two bytes", fails(row.try_get<std::int8_t>(4)), ErrorKind::FromSql,
         "invalid buffer size"},
        {"text that is not UTF-8", fails(row.try_get<std::string_view>(5)), ErrorKind::FromSql,
         "invalid utf-8 sequence of 1 bytes from index 1"},
        {"an ltree of an unknown version", fails(row.try_get<std::string_view>(6)), ErrorKind::FromSql,
         "unsupported ltree version"},
        {"an enum outside public", fails(row.try_get<std::string_view>(7)), ErrorKind::FromSql,
         "cannot convert between PostgreSQL type shop.mood and a string"},
        {"past the last column", fails(row.try_get<std::string_view>(8)), ErrorKind::Column, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must fail; only its kind and first cause are compared.
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error().kind(), c.kind);
        EXPECT_EQ(first_cause(c.result.error()), c.cause);
    }
    // Reading past the last column reports the index as the column name, here "8".
    auto past = row.try_get<std::uint32_t>(8);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().column_name(), "8");
    EXPECT_EQ(past.error().to_string(), "invalid column `8`");
}

// ---- streams against the test server ---------------------------------------

class RowStreamTest : public ClusterTest {
protected:
    // Prepares with no parameter types. expect_ok labels any failure with the SQL and gives
    // nullopt.
    std::optional<Statement> prepared(const std::string& sql) {
        return expect_ok(rt_.run(prepare_typed(client(), sql, {})), sql);
    }
    // Binds and executes the statement and hands back the stream before any row is read.
    std::optional<RowStream> started(const Statement& statement, ParamRefs params = {}) {
        return expect_ok(rt_.run(query_bound(*inner(), statement, params)), statement.name());
    }
    // Every row's first column read as int4 text, or the stream's error.
    WireResult<std::vector<std::string>> drain(RowStream& stream) {
        // There are three layers here. The runtime's own failure becomes Timeout, a stream error
        // is returned as it is, and an empty row ends the stream.
        std::vector<std::string> values;
        for (;;) {
            auto row = rt_.run(stream.next());
            if (!row) return Error::of_kind(ErrorKind::Timeout);
            if (!*row) return std::move(*row).error();
            if (!**row) return values;
            // A NULL first field is recorded as the text "NULL".
            values.emplace_back((**row)->raw_field(0).value_or("NULL"));
        }
    }
    // Proves that the connection still answers a fresh query after a failed or abandoned stream.
    void expect_usable() { EXPECT_EQ(single(client(), "SELECT 'still here'"), "still here"); }
};

// The cases run in order on one table, so each count depends on the earlier ones. The insert makes
// 5 rows; ids 2 to 5 are updated, so the count is 4; the first delete finds id 5 and the second
// finds none.
TEST_F(RowStreamTest, RowsThenTheCountOfTheTag) {
    exec("CREATE TABLE " + q("t") + " (id int4, label text)");
    struct Case {
        std::string sql;
        std::size_t rows;
        std::uint64_t affected;
    };
    const Case cases[] = {
        {"INSERT INTO " + q("t") + " SELECT g, 'x' FROM generate_series(1, 5) g", 0, 5},
        {"SELECT label FROM " + q("t") + " WHERE id <= 3", 3, 3},
        {"UPDATE " + q("t") + " SET label = 'y' WHERE id > 1", 0, 4},
        {"UPDATE " + q("t") + " SET label = 'z' WHERE id > 1 RETURNING id", 4, 4},
        {"DELETE FROM " + q("t") + " WHERE id = 5", 0, 1},
        {"DELETE FROM " + q("t") + " WHERE id = 5", 0, 0},
        {"CREATE TABLE " + q("u") + " (a int)", 0, 0},
        {"SELECT 1 WHERE false", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        auto statement = prepared(c.sql);
        ASSERT_TRUE(statement);
        auto stream = started(*statement);
        ASSERT_TRUE(stream);
        // No count exists until the tag has been read, so it is nullopt before draining.
        EXPECT_EQ(stream->rows_affected(), std::nullopt);
        auto rows = drain(*stream);
        ASSERT_TRUE(rows) << cause_chain(rows.error());
        EXPECT_EQ(rows->size(), c.rows);
        // After draining, the count comes from the command tag. It is 0 for CREATE TABLE and for a
        // SELECT that returns no rows.
        EXPECT_EQ(stream->rows_affected(), std::optional<std::uint64_t>(c.affected));
    }
}

TEST_F(RowStreamTest, AnErrorAfterRowsComesAfterThem) {
    // With g = 1 and 2 the rows are 5 and 10, and g = 3 divides by zero. So exactly two rows come
    // before the error.
    auto statement = prepared("SELECT 10 / (3 - g) FROM generate_series(1, 5) g");
    ASSERT_TRUE(statement);
    auto stream = started(*statement);
    ASSERT_TRUE(stream);
    std::vector<Row> rows;
    for (int i = 0; i < 2; ++i) {
        auto row = expect_ok(rt_.run(stream->next()), "row");
        ASSERT_TRUE(row && *row);
        rows.push_back(std::move(**row));
    }
    auto failed = expect_error(rt_.run(stream->next()), "division by zero");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), ErrorKind::Db);
    EXPECT_EQ(test::code_of(*failed), "22012");
    // The rows yielded before stay valid.
    ASSERT_EQ(rows.size(), 2u);
    // The second row holds 10 as binary int4.
    EXPECT_EQ(*rows[1].raw_field(0), "\0\0\0\x0a"s);
    expect_usable();
}

TEST_F(RowStreamTest, CopyOutInPlaceOfRowsIsUnexpected) {
    // A COPY TO STDOUT answers the Execute with copy data, which a row stream refuses.
    auto statement = prepared("COPY (SELECT g FROM generate_series(1, 1000) g) TO STDOUT");
    ASSERT_TRUE(statement);
    auto stream = started(*statement);
    ASSERT_TRUE(stream);
    auto failed = expect_error(rt_.run(stream->next()), "copy out");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), ErrorKind::UnexpectedMessage);
    // The stream is dropped before the usability check so that the connection is free for the next
    // query.
    stream.reset();
    expect_usable();
}

TEST_F(RowStreamTest, RefusedBindFailsBeforeAnyStream) {
    auto statement = prepared("SELECT $1::int4");
    ASSERT_TRUE(statement);
    const std::array<TextValue, 1> values{TextValue("not a number")};
    // The server refuses the text at Bind, so query_bound itself fails with 22P02 and no stream is
    // returned.
    auto failed = expect_error(rt_.run(query_bound(*inner(), *statement, values)), "bad int4");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), ErrorKind::Db);
    EXPECT_EQ(test::code_of(*failed), "22P02");
    expect_usable();

    const std::array<TextValue, 1> good{TextValue("41")};
    auto stream = started(*statement, good);
    ASSERT_TRUE(stream);
    auto rows = drain(*stream);
    ASSERT_TRUE(rows);
    // The same statement then works with a valid value: 41 comes back as binary int4 bytes.
    EXPECT_EQ(*rows, std::vector<std::string>{"\0\0\0\x29"s});
}

TEST_F(RowStreamTest, ReadsCatalogRowsWithTypedTargets) {
    auto statement = prepared(
        "SELECT typname, typtype, typelem, NULL::oid, 'MiXed'::citext FROM pg_catalog.pg_type WHERE oid = 1009");
    ASSERT_TRUE(statement);
    auto stream = started(*statement);
    ASSERT_TRUE(stream);
    auto rows = expect_ok(rt_.run(collect_rows(std::move(*stream))), "collect");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const Row& row = rows->front();
    EXPECT_EQ(*row.try_get<std::string_view>(0), "_text");
    EXPECT_EQ(*row.try_get<std::int8_t>(1), 'b');
    EXPECT_EQ(*row.try_get<std::uint32_t>(2), 25u);
    EXPECT_EQ(*row.try_get<std::optional<std::uint32_t>>(3), std::nullopt);
    // The same NULL oid that reads as nullopt above fails when read into a plain uint32.
    auto null_oid = row.try_get<std::uint32_t>(3);
    ASSERT_FALSE(null_oid);
    EXPECT_EQ(first_cause(null_oid.error()), "a Postgres value was `NULL`");
    EXPECT_EQ(*row.try_get<std::string_view>(4), "MiXed");
    // Index 5 is one past the five selected columns.
    auto beyond = row.try_get<std::string_view>(5);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind(), ErrorKind::Column);
    EXPECT_EQ(beyond.error().column_name(), "5");
}

// ---- what a real server does not send --------------------------------------

// One column of type text.
Statement one_text_column() { return Statement::unnamed({}, {Column("a", *PgType::from_oid(25), 0, 0, -1)}); }

// Holds the collected rows or the first error, together with the count the stream had when it
// stopped.
struct Outcome {
    WireResult<std::vector<Row>> rows;
    std::optional<std::uint64_t> affected;
};

// Reads rows until the stream ends or fails. On failure it still records rows_affected at that
// point, and the rows read before are dropped.
boost::asio::awaitable<Outcome> run_stream(std::shared_ptr<ClientInner> client, Statement statement) {
    auto stream = co_await query_bound(*client, statement, ParamRefs());
    if (!stream) co_return Outcome{std::move(stream).error(), std::nullopt};
    std::vector<Row> rows;
    for (;;) {
        auto row = co_await stream->next();
        if (!row) co_return Outcome{std::move(row).error(), stream->rows_affected()};
        if (!*row) break;
        rows.push_back(std::move(**row));
    }
    co_return Outcome{std::move(rows), stream->rows_affected()};
}

// Takes the whole answer as one RowSet instead of row by row.
boost::asio::awaitable<WireResult<RowSet>> run_row_set(std::shared_ptr<ClientInner> client, Statement statement) {
    co_return co_await query_bound_row_set(*client, statement, ParamRefs());
}

// Reads past every row without keeping any and returns how many there were.
boost::asio::awaitable<WireResult<std::uint64_t>> run_skip(std::shared_ptr<ClientInner> client, Statement statement) {
    auto stream = co_await query_bound(*client, statement, ParamRefs());
    if (!stream) co_return std::move(stream).error();
    co_return co_await stream->skip_rows();
}

// Plays one Execute whose answer after BindComplete is `answer`, read by `run`.
template <class Run>
auto play(const std::string& answer, Run run) {
    // Each call gets a fresh fake server and connection, so one answer can be played several
    // times.
    ConnectionHarness harness;
    auto pending = harness.spawn(run(harness.client().inner(), one_text_column()));
    // The client must first send its Bind, Execute and Sync before the fake server answers.
    EXPECT_EQ(test::read_request(harness.server()), "BES");
    // BindComplete is always sent first, so `answer` starts at what follows it.
    harness.server().send(test::be::bind_complete() + answer);
    return test::await_future(pending);
}

// Runs the answer through the row-by-row reader.
std::optional<Outcome> scripted(const std::string& answer) { return play(answer, run_stream); }

TEST(RowStreamScripted, RefusesRowsWhoseFieldCountIsNotTheColumnCount) {
    struct Case {
        const char* name;
        std::string row;
    };
    const Case cases[] = {
        {"no field", test::be::data_row({})},
        {"two fields", test::be::data_row({"x", "y"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A well-formed row comes first, so the error must come from the bad row itself, and it
        // replaces the rows already read.
        auto outcome = scripted(test::be::data_row({"fine"}) + c.row + test::be::command_complete("SELECT 2") +
                                test::be::ready_for_query());
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(outcome->rows);
        EXPECT_EQ(outcome->rows.error().kind(), ErrorKind::Parse);
        EXPECT_EQ(first_cause(outcome->rows.error()), "DataRow field count does not match the number of columns");
    }
}

TEST(RowStreamScripted, RowsAffectedOfEachTag) {
    struct Case {
        std::string tag;
        std::uint64_t affected;
    };
    // The count is the tag's last number. "INSERT 0 5" gives 5, the largest uint64 is kept, and a
    // count one past it, a negative count, a tag with no number and an empty tag all give 0.
    const Case cases[] = {
        {"INSERT 0 5", 5},
        {"UPDATE 3", 3},
        {"DELETE 2", 2},
        {"SELECT 4", 4},
        {"COPY 7", 7},
        {"MERGE 1", 1},
        {"CREATE TABLE", 0},
        {"SELECT 18446744073709551615", 18446744073709551615u},
        {"SELECT 18446744073709551616", 0},
        {"SELECT -1", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        auto outcome = scripted(test::be::command_complete(c.tag) + test::be::ready_for_query());
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(outcome->rows) << cause_chain(outcome->rows.error());
        EXPECT_TRUE(outcome->rows->empty());
        EXPECT_EQ(outcome->affected, std::optional<std::uint64_t>(c.affected));
    }
}

TEST(RowStreamScripted, SkipsWhatAnExecuteMaySendBesideRows) {
    // A message of type 's' and an EmptyQueryResponse between rows are skipped. The rows and the
    // tag's count of 2 still come through.
    auto outcome = scripted(test::be::data_row({"a"}) + test::message('s', {}) + test::be::empty_query_response() +
                            test::be::data_row({std::nullopt}) + test::be::command_complete("SELECT 2") +
                            test::be::ready_for_query());
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->rows) << cause_chain(outcome->rows.error());
    ASSERT_EQ(outcome->rows->size(), 2u);
    EXPECT_EQ((*outcome->rows)[0].raw_field(0), std::optional<std::string_view>("a"));
    EXPECT_EQ((*outcome->rows)[1].raw_field(0), std::nullopt);
    EXPECT_EQ(outcome->affected, std::optional<std::uint64_t>(2));
}

TEST(RowStreamScripted, FailuresOfTheStream) {
    struct Case {
        const char* name;
        std::string answer;
        ErrorKind kind;
        std::string cause;
    };
    // The bad byte sits at index 7, right after the seven bytes of "SELECT ".
    const Case cases[] = {
        {"a tag that is not UTF-8", test::be::command_complete("SELECT \xff" "1") + test::be::ready_for_query(),
         ErrorKind::Parse, "invalid utf-8 sequence of 1 bytes from index 7"},
        {"a DataRow cut short", test::message('D', "\0\x01\0\0\0\x09"s + "abc") + test::be::ready_for_query(),
         ErrorKind::Parse, "unexpected EOF"},
        {"a message no Execute answers with", test::be::parse_complete() + test::be::ready_for_query(),
         ErrorKind::UnexpectedMessage, "<none>"},
        {"an error", test::be::error_response("57014", "canceling statement") + test::be::ready_for_query(),
         ErrorKind::Db, "canceling statement"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = scripted(c.answer);
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(outcome->rows);
        EXPECT_EQ(outcome->rows.error().kind(), c.kind);
        // A server error's first cause is its message, so it is compared only by kind.
        if (c.kind != ErrorKind::Db) {
            EXPECT_EQ(first_cause(outcome->rows.error()), c.cause);
        }
    }
}

// ---- rows taken into one RowSet ---------------------------------------------

// Each row's fields as text, NULL as "NULL".
template <class Rows>
std::vector<std::vector<std::string>> texts_of(const Rows& rows) {
    // Like raw_rows, but with NULL written as the text "NULL" so that rows can be compared
    // directly.
    std::vector<std::vector<std::string>> out;
    for (auto&& row : rows) {
        std::vector<std::string> fields;
        for (std::size_t i = 0; i < row.len(); ++i) fields.emplace_back(row.raw_field(i).value_or("NULL"));
        out.push_back(std::move(fields));
    }
    return out;
}

// A DataRow of one text field, NULL for none.
std::string one_field_row(const std::optional<std::string>& field) {
    // The body starts with the field count 1 in two bytes. A four-byte big-endian length follows,
    // 0xFFFFFFFF for NULL, and then the bytes: "ab" gives 00 01 00 00 00 02 'a' 'b'.
    std::string body("\0\x01"s);
    const std::uint32_t len = field ? static_cast<std::uint32_t>(field->size()) : 0xFFFFFFFFu;
    for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((len >> shift) & 0xFF);
    if (field) body += *field;
    return test::message('D', body);
}

TEST(RowStreamScripted, ARowSetAndSkippedRowsMatchWhatTheStreamGives) {
    // Enough rows to arrive in several reads, so that the set keeps several
    // buffers alive.
    std::string many;
    // Every seventh row, from i = 0, is NULL. The others hold 40 + i % 50 copies of one letter;
    // for i = 3 that is 43 'd's.
    for (int i = 0; i < 5000; ++i)
        many += one_field_row(i % 7 == 0 ? std::nullopt : std::optional<std::string>(std::string(40 + i % 50, 'a' + i % 26)));
    // The tag's count of 9 is fixed and does not match the row count.
    const std::string end = test::be::command_complete("SELECT 9") + test::be::ready_for_query();
    struct Case {
        const char* name;
        std::string answer;
    };
    const Case cases[] = {
        {"no row", end},
        {"rows among what an Execute may send beside them",
         test::be::data_row({"a"}) + test::message('s', {}) + test::be::data_row({std::nullopt}) +
             test::be::data_row({""}) + end},
        {"many rows", many + end},
        {"a field count that is not the column count", test::be::data_row({"a"}) + test::be::data_row({"x", "y"}) + end},
        {"a DataRow cut short", test::be::data_row({"a"}) + test::message('D', "\0\x01\0\0\0\x09"s + "abc") +
                                    test::be::ready_for_query()},
        {"an error after rows", many + test::be::error_response("22012", "division by zero") +
                                    test::be::ready_for_query()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same answer is played on three fresh connections: row by row, as a set, and skipped.
        auto by_row = play(c.answer, run_stream);
        auto as_set = play(c.answer, run_row_set);
        auto skipped = play(c.answer, run_skip);
        ASSERT_TRUE(by_row && as_set && skipped);
        // All three readers must succeed or fail together. On success they must give the same rows
        // and count. On failure they must give the same kind and first cause.
        ASSERT_EQ(by_row->rows.has_value(), as_set->has_value());
        ASSERT_EQ(by_row->rows.has_value(), skipped->has_value());
        if (as_set->has_value()) {
            EXPECT_EQ(texts_of(**as_set), texts_of(*by_row->rows));
            // Every row of the set must keep the statement's single column.
            for (auto&& row : **as_set) EXPECT_EQ(row.columns().size(), 1u);
            EXPECT_EQ(**skipped, by_row->rows->size());
        } else {
            EXPECT_EQ(as_set->error().kind(), by_row->rows.error().kind());
            EXPECT_EQ(first_cause(as_set->error()), first_cause(by_row->rows.error()));
            EXPECT_EQ(skipped->error().kind(), by_row->rows.error().kind());
            EXPECT_EQ(first_cause(skipped->error()), first_cause(by_row->rows.error()));
        }
    }
}

TEST_F(RowStreamTest, ARowSetHoldsTheRowsOfTheServer) {
    auto statement =
        prepared("SELECT g, CASE WHEN g % 3 = 0 THEN NULL ELSE repeat('x', g % 300) END, g::text || 'z' "
                 "FROM generate_series(1, 20000) g");
    ASSERT_TRUE(statement);
    auto rows = expect_ok(rt_.run(query(client(), *statement, {})), "rows");
    auto set = expect_ok(rt_.run(query_row_set(client(), *statement, {})), "row set");
    ASSERT_TRUE(rows && set);
    ASSERT_EQ(set->size(), 20000u);
    EXPECT_EQ(texts_of(*set), texts_of(*rows));
    // Fields read by position and in order agree.
    const auto third = (*set)[2];
    // A FieldCursor walks the fields in order and must agree with reads by position.
    RowSet::FieldCursor fields = third.fields();
    EXPECT_EQ(fields.next(), third.raw_field(0));
    EXPECT_EQ(fields.next(), std::nullopt);
    EXPECT_EQ(fields.next(), std::optional<std::string_view>("3z"));
}

// Keeps every piece it is offered, or, declining, none.
class RecordedEarlyRows final : public EarlyRows {
public:
    // `takes` fixes the answer given to every offer.
    explicit RecordedEarlyRows(bool takes) : takes_(takes) {}
    bool take(RowSet& rows) noexcept override {
        ++offers;
        // Records whether an empty piece was ever offered.
        offered_empty = offered_empty || rows.empty();
        // Declining leaves the rows in place for the final set.
        if (!takes_) return false;
        // Taking moves the piece out, so the rows returned at the end hold only what came after
        // it.
        pieces.push_back(std::move(rows));
        return true;
    }
    std::vector<RowSet> pieces;
    int offers = 0;
    bool offered_empty = false;

private:
    bool takes_;
};

TEST_F(RowStreamTest, ARowSetHandsOnItsRowsAsTheyArrive) {
    // Far more than the two batches a response channel holds, so that the
    // reader of the answer must wait for the rest more than once.
    auto statement = prepared("SELECT g, repeat('x', g % 300) FROM generate_series(1, 20000) g");
    ASSERT_TRUE(statement);
    auto whole = expect_ok(rt_.run(query_row_set(client(), *statement, {})), "whole");
    ASSERT_TRUE(whole);
    for (const bool takes : {true, false}) {
        RecordedEarlyRows early(takes);
        auto rest = expect_ok(rt_.run(query_row_set(client(), *statement, {}, &early)), "rest");
        ASSERT_TRUE(rest);
        // More than one offer means that pieces were handed on during the read, not only at its
        // end.
        EXPECT_GT(early.offers, 1) << takes;
        EXPECT_FALSE(early.offered_empty) << takes;
        // When every piece is taken, pieces exist; when every offer is declined, there are none
        // and the rest holds every row.
        EXPECT_EQ(early.pieces.empty(), !takes);
        std::vector<std::vector<std::string>> rows;
        for (const RowSet& piece : early.pieces) {
            auto texts = texts_of(piece);
            rows.insert(rows.end(), texts.begin(), texts.end());
        }
        auto texts = texts_of(*rest);
        rows.insert(rows.end(), texts.begin(), texts.end());
        EXPECT_EQ(rows, texts_of(*whole)) << takes;
    }
}

}  // namespace
}  // namespace zun::wire
