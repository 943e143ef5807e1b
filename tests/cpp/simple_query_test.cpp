// The simple-query protocol: the message stream of one Query, its text rows,
// batch execution, and the rows-affected rule of CommandComplete tags.

#include "support/connection_harness.hpp"
#include "support/fake_server.hpp"

#include "wire/channel/simple_query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zun::wire {
namespace {

namespace asio = boost::asio;
using test::await_future;
using test::ConnectionHarness;
namespace be = test::be;
namespace fe = test::fe;

// "T[a,b]" for a row description, "R[1,NULL]" for a row, "C2" for a
// command completion.
std::string render(const std::vector<SimpleQueryMessage>& messages) {
    // Each message adds one token, and tokens are joined by single spaces. For example, a
    // description of columns a and b, a row holding "1" and NULL, and a "SELECT 1" completion
    // render as "T[a,b] R[1,NULL] C1".
    std::string out;
    for (const SimpleQueryMessage& m : messages) {
        if (!out.empty()) out += ' ';
        if (const auto* d = m.as_row_description()) {
            out += "T[";
            for (std::size_t i = 0; i < d->columns->size(); ++i) out += (i ? "," : "") + (*d->columns)[i];
            out += ']';
        } else if (const auto* row = m.as_row()) {
            out += "R[";
            for (std::size_t i = 0; i < row->len(); ++i) {
                auto field = row->try_get(i);
                if (i) out += ',';
                // try_get yields an error, a null or text. An error shows as ERR, a SQL NULL as
                // NULL, and empty text as nothing, so a null then an empty field render
                // "R[NULL,]".
                out += !field ? "ERR" : (*field ? std::string(**field) : "NULL");
            }
            out += ']';
        } else if (const auto* c = m.as_command_complete()) {
            out += 'C' + std::to_string(c->rows);
        }
    }
    return out;
}

// An error without a cause gives the empty string, so an expected cause compared against it fails
// instead of dereferencing a null cause.
std::string cause_of(const Error& error) { return error.cause() ? error.cause()->to_string() : ""; }

// Each case scripts the server's whole answer up to ReadyForQuery. A success is compared by its
// rendering; a failure by its kind and, when given, its cause.
TEST(SimpleQueryTest, AnswersBecomeMessagesOrErrors) {
    struct Case {
        const char* name;
        std::string sql;
        std::string answer;
        std::string rendered;                          // expected on success
        std::optional<ErrorKind> error = std::nullopt;  // expected failure instead
        std::string cause = {};                        // of the failure; empty: not checked
    };
    const std::string done = be::ready_for_query();
    // A RowDescription whose one field stops inside its fixed-size part.
    std::string truncated_description("\0\1a\0\0\0", 6);
    // Tags without a count (BEGIN) and an EmptyQueryResponse render C0, while "INSERT 0 2" gives 2
    // from its last word. The BEGIN case ends with status 'T', so any ReadyForQuery status closes
    // the exchange. A DataRow with no RowDescription before it is refused as UnexpectedMessage. An
    // ErrorResponse on the second statement fails the whole call, although rows of the first had
    // already arrived.
    const Case cases[] = {
        {"empty text", "", be::empty_query_response() + done, "C0"},
        {"two statements", "SELECT 1; SELECT 2",
         be::row_description({"a"}) + be::data_row({"1"}) + be::command_complete("SELECT 1") +
             be::row_description({"b"}) + be::data_row({"2"}) + be::command_complete("SELECT 1") + done,
         "T[a] R[1] C1 T[b] R[2] C1"},
        {"begin", "BEGIN", be::command_complete("BEGIN") + be::ready_for_query('T'), "C0"},
        {"insert", "INSERT INTO t VALUES (1), (2)", be::command_complete("INSERT 0 2") + done, "C2"},
        {"null and empty fields", "SELECT NULL, ''",
         be::row_description({"n", "e"}) + be::data_row({std::nullopt, ""}) + be::command_complete("SELECT 1") + done,
         "T[n,e] R[NULL,] C1"},
        {"statement without rows keeps the columns", "SELECT 1; UPDATE t SET a = 1",
         be::row_description({"a"}) + be::data_row({"1"}) + be::command_complete("SELECT 1") +
             be::command_complete("UPDATE 10") + done,
         "T[a] R[1] C1 C10"},
        {"row before any description", "SELECT 1", be::data_row({"1"}) + done, "", ErrorKind::UnexpectedMessage},
        {"fewer fields than columns", "SELECT 1, 2, 3",
         be::row_description({"a", "b", "c"}) + be::data_row({"1", "2"}) + done, "", ErrorKind::Parse,
         "DataRow field count does not match the number of columns"},
        {"second statement fails", "SELECT 1; SELECT x",
         be::row_description({"a"}) + be::data_row({"1"}) + be::command_complete("SELECT 1") +
             be::error_response("42703", "column \"x\" does not exist") + done,
         "", ErrorKind::Db},
        {"truncated row description", "SELECT 1", test::message('T', truncated_description) + done, "",
         ErrorKind::Parse, "failed to fill whole buffer"},
        {"field longer than its row", "SELECT 1",
         be::row_description({"a"}) + test::message('D', std::string("\0\1\0\0\0\x09" "abc", 9)) + done, "",
         ErrorKind::Parse, "unexpected EOF"},
        {"tag that is not UTF-8", "SELECT 1", be::command_complete("SELECT \xff") + done, "", ErrorKind::Parse},
        {"copy out through a simple query", "COPY t TO STDOUT",
         be::copy_out_response() + test::message('d', "1\n") + test::message('c', "") + be::command_complete("COPY 1") +
             done,
         "", ErrorKind::UnexpectedMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness per case, so one case's leftover bytes cannot reach the next.
        ConnectionHarness h;
        // The call is spawned first; the server side then checks the Query frame it wrote and
        // sends the scripted answer.
        auto result = h.spawn(h.client().simple_query(c.sql));
        h.server().expect(fe::query(c.sql));
        h.server().send(c.answer);
        auto messages = await_future(result);
        ASSERT_TRUE(messages);
        if (c.error) {
            // On an unexpected success, the rendering shows in the failure message what was
            // parsed.
            ASSERT_FALSE(messages->has_value()) << render(**messages);
            EXPECT_EQ(messages->error().kind(), *c.error);
            // An empty expected cause means the cause is not compared.
            if (!c.cause.empty()) {
                EXPECT_EQ(cause_of(messages->error()), c.cause);
            }
        } else {
            ASSERT_TRUE(messages->has_value()) << messages->error().to_string();
            EXPECT_EQ(render(**messages), c.rendered);
        }

        // Whatever is left of the answer is discarded; the connection serves
        // the next query.
        auto next = h.spawn(h.client().simple_query("SELECT 'next'"));
        h.server().expect(fe::query("SELECT 'next'"));
        // This follow-up is a complete exchange of its own. Rendering exactly one T, R and C shows
        // that nothing left over from the answer before, such as a ReadyForQuery after an error,
        // was read as part of it.
        h.server().send(be::row_description({"n"}) + be::data_row({"next"}) + be::command_complete("SELECT 1") + done);
        auto n = await_future(next);
        ASSERT_TRUE(n && n->has_value());
        EXPECT_EQ(render(**n), "T[n] R[next] C1");
    }
}

// Every case sends the same SQL and varies only the answer. A ParseComplete belongs to no
// simple-query exchange and is refused as UnexpectedMessage.
TEST(SimpleQueryTest, BatchExecuteWaitsForTheEndAndIgnoresResults) {
    struct Case {
        const char* name;
        std::string answer;
        std::optional<ErrorKind> error;
    };
    const std::string done = be::ready_for_query();
    const Case cases[] = {
        {"set then select", be::command_complete("SET") + be::row_description({"a"}) + be::data_row({"1"}) +
                                be::command_complete("SELECT 1") + done,
         std::nullopt},
        {"empty text", be::empty_query_response() + done, std::nullopt},
        {"second statement fails",
         be::command_complete("CREATE TABLE") + be::error_response("42P07", "relation \"t\" already exists") + done,
         ErrorKind::Db},
        {"message outside the exchange", be::parse_complete() + done, ErrorKind::UnexpectedMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionHarness h;
        auto result = h.spawn(h.client().batch_execute("SET a = 1; SELECT 1"));
        h.server().expect(fe::query("SET a = 1; SELECT 1"));
        h.server().send(c.answer);
        auto outcome = await_future(result);
        ASSERT_TRUE(outcome);
        if (c.error) {
            ASSERT_FALSE(outcome->has_value());
            EXPECT_EQ(outcome->error().kind(), *c.error);
        } else {
            // Only success is checked; the rows and tags in the answer are not compared.
            EXPECT_TRUE(outcome->has_value()) << outcome->error().to_string();
        }
    }
}

TEST(SimpleQueryTest, TextWithNulIsRefusedBeforeAnythingIsSent) {
    ConnectionHarness h;
    // The explicit length keeps the NUL and the text after it: 8 bytes of "SELECT 1", the NUL,
    // then 14 more make 23. The C-string constructor would stop at the NUL.
    const std::string sql("SELECT 1\0; DROP TABLE t", 23);
    auto refused_query = h.spawn(h.client().simple_query(sql));
    // No server expectation stands between the two spawns and their results: both are refused
    // without the server reading anything.
    auto refused_batch = h.spawn(h.client().batch_execute(sql));
    auto query = await_future(refused_query);
    ASSERT_TRUE(query);
    ASSERT_FALSE(query->has_value());
    EXPECT_EQ(query->error().kind(), ErrorKind::Encode);
    EXPECT_EQ(cause_of(query->error()), "string contains embedded null");
    auto batch = await_future(refused_batch);
    ASSERT_TRUE(batch);
    ASSERT_FALSE(batch->has_value());
    EXPECT_EQ(batch->error().kind(), ErrorKind::Encode);
    EXPECT_EQ(cause_of(batch->error()), "string contains embedded null");

    // The server's first bytes are the next request's.

    auto next = h.spawn(h.client().batch_execute("SELECT 1"));
    // Expecting exactly this Query shows that neither refused call wrote any bytes.
    h.server().expect(fe::query("SELECT 1"));
    h.server().send(be::command_complete("SELECT 0") + be::ready_for_query());
    auto n = await_future(next);
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->has_value());
}

TEST(SimpleQueryTest, QueriesOnAClosedConnectionFailWithClosed) {
    ConnectionHarness h;
    h.server().close();
    // The connection's outcome must be present before the calls, so both meet a connection that
    // has already ended rather than one that is closing.
    ASSERT_TRUE(h.outcome());
    auto query_future = h.spawn(h.client().simple_query("SELECT 1"));
    auto query = await_future(query_future);
    ASSERT_TRUE(query);
    ASSERT_FALSE(query->has_value());
    EXPECT_EQ(query->error().kind(), ErrorKind::Closed);
    auto batch_future = h.spawn(h.client().batch_execute("SELECT 1"));
    auto batch = await_future(batch_future);
    ASSERT_TRUE(batch);
    ASSERT_FALSE(batch->has_value());
    EXPECT_EQ(batch->error().kind(), ErrorKind::Closed);
}

TEST(SimpleQueryRowTest, TryGet) {
    auto columns = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b", "c"});
    const std::string body = std::string("xy") + "\xff";
    // Body "xy" plus 0xff, three columns: field 0 is bytes [0,2) "xy", field 1 is NULL, and field
    // 2 is the single byte 0xff at [2,3).
    const SimpleQueryRow row(columns, Bytes::copy_from(body),
                             {backend::FieldRange{0, 2}, std::nullopt, backend::FieldRange{2, 3}});
    struct Case {
        std::size_t index;
        std::optional<std::string> text;
        std::optional<ErrorKind> error;
        std::string detail;  // the column name or the cause
    };
    // Index 2 is the lone 0xff byte, so it fails as FromSql with position 2. Index 3 is past the
    // three columns and fails as Column.
    const Case cases[] = {
        {0, "xy", std::nullopt, ""},
        {1, std::nullopt, std::nullopt, ""},
        {2, std::nullopt, ErrorKind::FromSql, "invalid utf-8 sequence of 1 bytes from index 0"},
        {3, std::nullopt, ErrorKind::Column, "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        auto field = row.try_get(c.index);
        if (c.error) {
            ASSERT_FALSE(field.has_value());
            EXPECT_EQ(field.error().kind(), *c.error);
            // A Column error carries the asked index as text in place of a name; the other errors
            // carry the position and a cause.
            if (*c.error == ErrorKind::Column) {
                EXPECT_EQ(field.error().column_name(), c.detail);
            } else {
                EXPECT_EQ(field.error().position(), c.index);
                EXPECT_EQ(cause_of(field.error()), c.detail);
            }
            continue;
        }
        ASSERT_TRUE(field.has_value());
        // The outer result holds success; the inner optional is empty for SQL NULL.
        EXPECT_EQ(field->has_value(), c.text.has_value());
        if (c.text) {
            EXPECT_EQ(**field, *c.text);
        }
    }

    // With no columns, every index is out of range; index 0 is reported as "0".
    const SimpleQueryRow empty(std::make_shared<const std::vector<std::string>>(), Bytes(), {});
    auto none = empty.try_get(0);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind(), ErrorKind::Column);
    EXPECT_EQ(none.error().column_name(), "0");
}

// Only the last space-separated word is read as an unsigned 64-bit number. A trailing space leaves
// an empty last word, giving 0. A word that is not a number, such as TABLE, also gives 0, and so
// does "-1". A leading '+' is accepted, but "+" alone is not. 2^64-1 is the largest count, and one
// more gives 0. A tag that is only a number counts as well.
TEST(ExtractRowsAffectedTest, LastWordOfTheTag) {
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"INSERT 0 5", 5},
        {"UPDATE 10", 10},
        {"SELECT 3", 3},
        {"COPY 7", 7},
        {"BEGIN", 0},
        {"CREATE TABLE", 0},
        {"SELECT 3 ", 0},
        {"", 0},
        {"SELECT +4", 4},
        {"SELECT +", 0},
        {"SELECT -1", 0},
        {"SELECT 18446744073709551615", 18446744073709551615ull},
        {"SELECT 18446744073709551616", 0},
        {"42", 42},
    };
    for (const auto& [tag, rows] : cases) {
        auto extracted = extract_rows_affected(tag);
        ASSERT_TRUE(extracted.has_value()) << tag;
        EXPECT_EQ(*extracted, rows) << tag;
    }
    // A lone 0xc3 lead byte is incomplete UTF-8, which is a Parse error rather than a count of 0.
    auto bad = extract_rows_affected("SELECT \xc3");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::Parse);
}

}  // namespace
}  // namespace zun::wire
