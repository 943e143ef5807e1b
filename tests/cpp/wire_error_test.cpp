/*
 * Checks the wire error type: each constructor's kind, fixed display text and direct cause, the
 * payload accessors, and Error::db, which either wraps a parsed server error or falls back to a
 * Parse error. Two helpers support the checks. error_body builds an error-message body from typed
 * fields. cause_texts walks the ErrorSource chain. The later tests chain errors through Error::box
 * and check that moves and WireResult carry the record intact.
 */
#include "wire/errors/db_error.hpp"
#include "wire/errors/error.hpp"
#include "wire/errors/sql_state.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zun::wire {
namespace {

// Builds an error body as each field's type byte, its value and a NUL, then one more NUL; for
// example {{'C', "42P01"}} gives "C42P01\0\0".
std::string error_body(std::initializer_list<std::pair<char, std::string_view>> fields) {
    std::string out;
    for (const auto& [type, value] : fields) {
        out.push_back(type);
        out.append(value);
        out.push_back('\0');
    }
    // This final NUL after the last field's own terminator closes the list, so an empty field list
    // yields a body of one NUL byte.
    out.push_back('\0');
    return out;
}

// The texts of the cause chain after the error itself.
std::vector<std::string> cause_texts(const ErrorSource& head) {
    std::vector<std::string> texts;
    // Starts at head.source(), so the head's own text is left out, and stops at the first null
    // source.
    for (const ErrorSource* s = head.source(); s != nullptr; s = s->source()) {
        texts.push_back(s->to_string());
    }
    return texts;
}

// Each row pairs one constructor call with the kind, own text and direct-cause text it must
// produce, and the loop reports failures by row name.
TEST(WireError, ConstructorsGiveKindTextAndCause) {
    const struct {
        const char* name;
        Error error;
        ErrorKind kind;
        std::string_view text;
        const char* cause;  // text of the direct cause, or nullptr
    } cases[] = {
        {"io", Error::io(IoError::unexpected_eof("early eof")), ErrorKind::Io,
         "error communicating with the server", "early eof"},
        {"unexpected_message", Error::unexpected_message(), ErrorKind::UnexpectedMessage,
         "unexpected message from server", nullptr},
        {"tls", Error::tls(make_message_error("bad cert")), ErrorKind::Tls,
         "error performing TLS handshake", "bad cert"},
        {"to_sql", Error::to_sql(make_message_error("too big"), 3), ErrorKind::ToSql,
         "error serializing parameter 3", "too big"},
        {"from_sql", Error::from_sql(make_message_error("bad bytes"), 0), ErrorKind::FromSql,
         "error deserializing column 0", "bad bytes"},
        {"column", Error::column("user_id"), ErrorKind::Column, "invalid column `user_id`", nullptr},
        {"column by position", Error::column("12"), ErrorKind::Column, "invalid column `12`", nullptr},
        {"parameters", Error::parameters(2, 3), ErrorKind::Parameters,
         "expected 3 parameters but got 2", nullptr},
        {"closed", Error::closed(), ErrorKind::Closed, "connection closed", nullptr},
        {"parse", Error::parse(IoError::invalid_data("bad tag")), ErrorKind::Parse,
         "error parsing response from server", "bad tag"},
        {"encode", Error::encode(IoError::invalid_input("too long")), ErrorKind::Encode,
         "error encoding message to server", "too long"},
        {"authentication", Error::authentication(make_message_error("bad nonce")),
         ErrorKind::Authentication, "authentication error", "bad nonce"},
        {"config_parse", Error::config_parse(make_message_error("unexpected EOF")),
         ErrorKind::ConfigParse, "invalid connection string", "unexpected EOF"},
        {"config", Error::config(make_message_error("no host")), ErrorKind::Config,
         "invalid configuration", "no host"},
        {"connect", Error::connect(IoError::timed_out("connect timed out")), ErrorKind::Connect,
         "error connecting to server", "connect timed out"},
        {"column count", Error::of_kind(ErrorKind::ColumnCount), ErrorKind::ColumnCount,
         "query returned an unexpected number of columns", nullptr},
        {"db kind", Error::of_kind(ErrorKind::Db), ErrorKind::Db, "db error", nullptr},
        {"row count", Error::of_kind(ErrorKind::RowCount), ErrorKind::RowCount,
         "query returned an unexpected number of rows", nullptr},
        {"timeout", Error::of_kind(ErrorKind::Timeout), ErrorKind::Timeout,
         "timeout waiting for server", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.name;
        // The cause never leaks into the error's own text.
        EXPECT_EQ(c.error.to_string(), c.text) << c.name;
        // The ErrorSource view must give the same text, and its source() must be the very pointer
        // cause() returns, so walking a chain and asking for the cause agree.
        EXPECT_EQ(c.error.as_source().to_string(), c.text) << c.name;
        EXPECT_EQ(c.error.as_source().source(), c.error.cause()) << c.name;
        if (c.cause == nullptr) {
            EXPECT_EQ(c.error.cause(), nullptr) << c.name;
        } else {
            ASSERT_NE(c.error.cause(), nullptr) << c.name;
            EXPECT_EQ(c.error.cause()->to_string(), c.cause) << c.name;
        }
        // No row carries a DbError, not even of_kind(ErrorKind::Db), so the Db kind alone gives no
        // server error or SQL state.
        EXPECT_EQ(c.error.db_error(), nullptr) << c.name;
        EXPECT_EQ(c.error.sql_state(), nullptr) << c.name;
    }
}

TEST(WireError, PayloadAccessors) {
    // A null cause is accepted, and the position is kept either way.
    EXPECT_EQ(Error::to_sql(nullptr, 7).position(), 7u);
    EXPECT_EQ(Error::from_sql(nullptr, 4).position(), 4u);
    EXPECT_EQ(Error::column("name").column_name(), "name");
    // On an error that is not a column error, column_name yields an empty string rather than
    // failing.
    EXPECT_EQ(Error::closed().column_name(), "");
    // The count you got comes first and the count expected second, matching the text "expected 3
    // parameters but got 2".
    const Error p = Error::parameters(2, 3);
    EXPECT_EQ(p.real_count(), 2u);
    EXPECT_EQ(p.expected_count(), 3u);
}

TEST(WireError, DbSuccessCarriesTheServerError) {
    // The chain text below is the severity, a colon and the M field, so "ERROR: relation ..."
    // comes from these fields.
    const Error e = Error::db(error_body({
        {'S', "ERROR"}, {'V', "ERROR"}, {'C', "42P01"},
        {'M', "relation \"t\" does not exist"}, {'P', "15"},
    }));
    EXPECT_EQ(e.kind(), ErrorKind::Db);
    EXPECT_EQ(e.to_string(), "db error");  // whatever the server said
    const DbError* db = e.db_error();
    ASSERT_NE(db, nullptr);
    // The DbError is the cause object itself, compared as an ErrorSource pointer.
    EXPECT_EQ(static_cast<const ErrorSource*>(db), e.cause());
    EXPECT_EQ(db->message(), "relation \"t\" does not exist");
    ASSERT_NE(e.sql_state(), nullptr);
    EXPECT_EQ(e.sql_state()->code(), "42P01");
    // The class code is the first two characters of the code, so "42P01" gives "42".
    EXPECT_EQ(e.sql_state()->class_code(), "42");
    EXPECT_EQ(cause_texts(e.as_source()),
              std::vector<std::string>{"ERROR: relation \"t\" does not exist"});
}

// A body that fails to parse still yields an Error, of kind Parse, with no DbError and an IoError
// cause naming the problem. The cases are a missing S field, an empty body reported as a short
// read, and a V field with a bad value.
TEST(WireError, DbFailureBecomesParseError) {
    const struct { const char* name; std::string body; std::string_view cause; } cases[] = {
        {"missing S", error_body({{'C', "42P01"}, {'M', "m"}}), "`S` field missing"},
        {"empty", "", "failed to fill whole buffer"},
        {"bad V", error_body({{'V', "oops"}}), "`V` field contained an invalid value"},
    };
    for (const auto& c : cases) {
        const Error e = Error::db(c.body);
        EXPECT_EQ(e.kind(), ErrorKind::Parse) << c.name;
        EXPECT_EQ(e.to_string(), "error parsing response from server") << c.name;
        EXPECT_EQ(e.db_error(), nullptr) << c.name;
        EXPECT_EQ(e.sql_state(), nullptr) << c.name;
        ASSERT_NE(e.cause(), nullptr) << c.name;
        // The dynamic_cast checks that the cause really is an IoError, not just that its text
        // matches.
        const auto* io = dynamic_cast<const IoError*>(e.cause());
        ASSERT_NE(io, nullptr) << c.name;
        EXPECT_EQ(io->message(), c.cause) << c.name;
    }
}

TEST(WireError, BoxedErrorsFormAChain) {
    Error inner = Error::io(IoError::from_errno(ECONNRESET));
    // Error::box turns an Error into a cause, so the chain reads the TLS text, then the inner
    // Error's text, then its IoError's text.
    const Error outer = Error::tls(Error::box(std::move(inner)));
    EXPECT_EQ(outer.to_string(), "error performing TLS handshake");
    EXPECT_EQ(cause_texts(outer.as_source()),
              (std::vector<std::string>{"error communicating with the server",
                                        "Connection reset by peer (os error 104)"}));
    // Only a direct DbError cause makes a server error.
    const Error wrapped = Error::authentication(Error::box(Error::db(error_body({
        {'S', "FATAL"}, {'C', "28P01"}, {'M', "password authentication failed"},
    }))));
    EXPECT_EQ(wrapped.db_error(), nullptr);
    // The DbError sits two links down, under the boxed Db-kind Error, yet its "severity: message"
    // text still appears in the walked chain.
    EXPECT_EQ(cause_texts(wrapped.as_source()),
              (std::vector<std::string>{"db error", "FATAL: password authentication failed"}));
}

TEST(WireError, MovesKeepTheRecord) {
    Error a = Error::column("x");
    Error b = Error::closed();
    // Move assignment replaces b's closed record with a's column record in full.
    b = std::move(a);
    EXPECT_EQ(b.to_string(), "invalid column `x`");

    // An Error converts implicitly to a failed WireResult, and calling error() on the moved-from
    // result hands the Error out.
    WireResult<int> result = Error::parameters(0, 1);
    ASSERT_FALSE(result.has_value());
    const Error taken = std::move(result).error();
    EXPECT_EQ(taken.kind(), ErrorKind::Parameters);
}

// from_errno gives category Os, keeps the number and formats the system text followed by "(os
// error N)".
TEST(IoErrorTest, OsErrorCarriesNumberAndSystemText) {
    const IoError e = IoError::from_errno(ECONNREFUSED);
    EXPECT_EQ(e.category(), IoErrorCategory::Os);
    EXPECT_EQ(e.os_error(), ECONNREFUSED);
    EXPECT_EQ(e.to_string(), "Connection refused (os error 111)");
    // Errors that are not OS errors report 0 as their number.
    EXPECT_EQ(IoError::invalid_data("x").os_error(), 0);
}

}  // namespace
}  // namespace zun::wire
