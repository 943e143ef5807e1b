/*
 * Checks how driver_error_from_client and pool_driver_error turn wire and pool errors into a
 * DriverError: its message text, its kind, and whether it carries the server's fields. Server
 * errors are written as raw ErrorResponse bodies by body and server and then parsed through
 * Error::db, so the tests go through the same parsing as a received report. A parsed server report
 * gets its SQLSTATE in brackets, a few chosen extra lines and a copy of every field. Client-side
 * errors, malformed reports, wrapped server errors and pool failures get a cause chain as text and
 * no fields.
 */
#include "core/outcomes/driver_error.hpp"

#include "core/pool/pool_error.hpp"
#include "wire/errors/error.hpp"
#include "wire/errors/io_error.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

using wire::Error;
using wire::IoError;
using Field = std::pair<char, std::string_view>;

// An ErrorResponse body: type byte and NUL-terminated value per field, then
// the closing zero byte.
std::string body(std::initializer_list<Field> fields) {
    std::string out;
    for (const auto& [type, value] : fields) {
        out.push_back(type);
        out.append(value);
        out.push_back('\0');
    }
    // The closing zero ends the field list. For example, {{'S', "ERROR"}} gives eight bytes: S,
    // the five letters, the field's NUL and this final NUL.
    out.push_back('\0');
    return out;
}

// A server error with the required fields (message "boom") and `extra`.
Error server(std::string_view code, const std::vector<Field>& extra = {}) {
    std::string out = body({{'S', "ERROR"}, {'C', code}, {'M', "boom"}});
    // Drops the closing zero of the three required fields so that the extra fields land inside the
    // list. The closing zero is put back after them.
    out.pop_back();
    for (const auto& [type, value] : extra) {
        out.push_back(type);
        out.append(value);
        out.push_back('\0');
    }
    out.push_back('\0');
    Error error = Error::db(out);
    // A body that fails to parse would have no DbError, and the test would then check the
    // client-error path instead. This check makes such a mistake fail at once.
    EXPECT_NE(error.db_error(), nullptr) << "test body did not parse";
    return error;
}

// ---- server errors: message text ----

struct TextCase {
    const char* name;
    std::vector<Field> extra;
    std::string expected;
};

class ServerErrorText : public ::testing::TestWithParam<TextCase> {};

// The code is fixed to class 23 and only the extra fields vary, so everything after "[23505] boom"
// comes from them alone.
TEST_P(ServerErrorText, MessageLines) {
    const DriverError e = driver_error_from_client(server("23505", GetParam().extra));
    EXPECT_EQ(e.message, GetParam().expected);
    EXPECT_NE(e.server_fields, nullptr);
}

// AllThree sends n, H and D in that order but expects DETAIL, HINT, CONSTRAINT. The lines
// therefore follow a fixed order, not the body's order. Each label is followed by two spaces, and
// an empty D still produces its line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerErrorText,
    ::testing::Values(
        TextCase{"MessageOnly", {}, "[23505] boom"},
        TextCase{"AllThree",
                 {{'n', "uq"}, {'H', "try again"}, {'D', "Key (id)=(1) exists."}},
                 "[23505] boom\nDETAIL:  Key (id)=(1) exists.\nHINT:  try again\nCONSTRAINT:  uq"},
        TextCase{"DetailAndConstraint",
                 {{'D', "d"}, {'n', "uq"}},
                 "[23505] boom\nDETAIL:  d\nCONSTRAINT:  uq"},
        TextCase{"HintOnly", {{'H', "h"}}, "[23505] boom\nHINT:  h"},
        // Fields other than detail, hint and constraint stay out of the text.
        TextCase{"OtherFieldsIgnored",
                 {{'W', "ctx"}, {'t', "tbl"}, {'P', "3"}, {'V', "ERROR"}},
                 "[23505] boom"},
        TextCase{"EmptyDetailStillALine", {{'D', ""}}, "[23505] boom\nDETAIL:  "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- server errors: kind from the SQLSTATE class ----

struct KindCase {
    std::string code;
    DriverErrorKind kind;
};

class ServerErrorKind : public ::testing::TestWithParam<KindCase> {};

// The kind follows the first two characters of the code: 23 gives Integrity, 42 gives Programming
// and 08 gives Connection. The other classes here (57, 22, XX) give Other, even 57P01.
TEST_P(ServerErrorKind, ByClass) {
    const DriverError e = driver_error_from_client(server(GetParam().code));
    EXPECT_EQ(static_cast<int>(e.kind), static_cast<int>(GetParam().kind));
    EXPECT_EQ(e.message, "[" + GetParam().code + "] boom");
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ServerErrorKind,
    ::testing::Values(KindCase{"23505", DriverErrorKind::Integrity},
                      KindCase{"42P01", DriverErrorKind::Programming},
                      KindCase{"08006", DriverErrorKind::Connection},
                      KindCase{"57P01", DriverErrorKind::Other},
                      KindCase{"22012", DriverErrorKind::Other},
                      KindCase{"XX000", DriverErrorKind::Other}),
    [](const auto& info) {
        // GoogleTest needs each parameter name to be non-empty and unique. An empty code would get
        // the name Empty rather than an empty name.
        return info.param.code.empty() ? std::string("Empty") : "C" + info.param.code;
    });

TEST(ServerErrorKind, ACodeThatIsNoSqlStateMakesTheReportMalformed) {
    // Even one that begins like a class: such a report is not the server's.
    for (const std::string_view code : {"23", "2", "", "2350x"}) {
        SCOPED_TRACE(code);
        // Uses body instead of server, because server expects the body to parse. A C field that is
        // too short, empty, or has the lowercase x is rejected as a parse failure of kind
        // Connection, and no fields are copied.
        const DriverError e = driver_error_from_client(Error::db(body({{'S', "ERROR"}, {'C', code}, {'M', "boom"}})));
        EXPECT_EQ(static_cast<int>(e.kind), static_cast<int>(DriverErrorKind::Connection));
        EXPECT_EQ(e.message, "error parsing response from server -> `C` field did not contain a SQLSTATE");
        EXPECT_EQ(e.server_fields, nullptr);
    }
}

TEST(DriverErrorKindValues, AreTheWireBytes) {
    // Pins the numeric value of each enumerator, so reordering or inserting enumerators fails
    // here.
    EXPECT_EQ(static_cast<int>(DriverErrorKind::Integrity), 0);
    EXPECT_EQ(static_cast<int>(DriverErrorKind::Programming), 1);
    EXPECT_EQ(static_cast<int>(DriverErrorKind::Connection), 2);
    EXPECT_EQ(static_cast<int>(DriverErrorKind::Other), 3);
}

// ---- server errors: the copied fields ----

TEST(ServerFields, EveryFieldWithOriginalPosition) {
    // Thirteen extra fields in an order unlike the struct's, so each letter must land in its own
    // member. V goes to severity_nonlocalized, P to statement_position, W to context, s/t/c/d to
    // schema/table/column/datatype, n to constraint, and F/L/R to the source file, line and
    // function.
    const DriverError e = driver_error_from_client(server(
        "23505", {{'V', "FATAL"}, {'D', "det"}, {'H', "hin"}, {'P', "17"}, {'W', "ctx"},
                  {'s', "public"}, {'t', "tbl"}, {'c', "col"}, {'d', "dom"}, {'n', "uq"},
                  {'F', "nbtinsert.c"}, {'L', "664"}, {'R', "_bt_check_unique"}}));
    ASSERT_NE(e.server_fields, nullptr);
    const ServerErrorFields& f = *e.server_fields;
    EXPECT_EQ(f.sqlstate, "23505");
    EXPECT_EQ(f.message_primary, "boom");
    EXPECT_EQ(f.severity, "ERROR");  // the localised S, not V
    EXPECT_EQ(f.severity_nonlocalized, "FATAL");
    EXPECT_EQ(f.message_detail, "det");
    EXPECT_EQ(f.message_hint, "hin");
    EXPECT_EQ(f.statement_position, "17");
    // p and q were not sent, so these members stay absent rather than empty.
    EXPECT_EQ(f.internal_position, std::nullopt);
    EXPECT_EQ(f.internal_query, std::nullopt);
    EXPECT_EQ(f.context, "ctx");
    EXPECT_EQ(f.schema_name, "public");
    EXPECT_EQ(f.table_name, "tbl");
    EXPECT_EQ(f.column_name, "col");
    EXPECT_EQ(f.datatype_name, "dom");
    EXPECT_EQ(f.constraint_name, "uq");
    EXPECT_EQ(f.source_file, "nbtinsert.c");
    EXPECT_EQ(f.source_line, "664");
    EXPECT_EQ(f.source_function, "_bt_check_unique");
}

TEST(ServerFields, InternalPositionCarriesItsQuery) {
    const DriverError e =
        driver_error_from_client(server("42703", {{'p', "8"}, {'q', "SELECT nope"}}));
    ASSERT_NE(e.server_fields, nullptr);
    // Only p was given, so statement_position stays absent: P and p fill separate members.
    EXPECT_EQ(e.server_fields->statement_position, std::nullopt);
    EXPECT_EQ(e.server_fields->internal_position, "8");
    EXPECT_EQ(e.server_fields->internal_query, "SELECT nope");
}

TEST(ServerFields, MinimalErrorLeavesOptionalsAbsent) {
    const DriverError e = driver_error_from_client(server("XX000"));
    ASSERT_NE(e.server_fields, nullptr);
    std::vector<std::string> keys;
    std::vector<bool> present;
    // for_each visits every member in a fixed order and passes its key name and an optional value.
    // The keys checked below pin both that order and the names.
    e.server_fields->for_each([&](std::string_view key, std::optional<std::string_view> value) {
        keys.emplace_back(key);
        present.push_back(value.has_value());
    });
    const std::vector<std::string> expected_keys{
        "sqlstate",       "message_primary",  "severity",         "severity_nonlocalized",
        "message_detail", "message_hint",     "statement_position", "internal_position",
        "internal_query", "context",          "schema_name",      "table_name",
        "column_name",    "datatype_name",    "constraint_name",  "source_file",
        "source_line",    "source_function"};
    EXPECT_EQ(keys, expected_keys);
    // Without V, severity_nonlocalized is absent; only the three always-filled remain.
    std::vector<bool> expected_present(ServerErrorFields::kFieldCount, false);
    // Indexes 0 to 2 are sqlstate, message_primary and severity, which server fills from its C, M
    // and S fields.
    expected_present[0] = expected_present[1] = expected_present[2] = true;
    EXPECT_EQ(present, expected_present);
}

// ---- errors that did not come from the server ----

struct ClientCase {
    const char* name;
    // A plain function pointer. The capture-less lambdas below convert to it, and each call builds
    // a fresh Error.
    Error (*make)();
    std::string expected;
    DriverErrorKind kind;
};

class ClientErrorText : public ::testing::TestWithParam<ClientCase> {};

// An error that is not a parsed top-level server report gets its text and kind from the chain and
// never has server fields.
TEST_P(ClientErrorText, ChainKindAndNoFields) {
    const Error error = GetParam().make();
    const DriverError e = driver_error_from_client(error);
    EXPECT_EQ(e.message, GetParam().expected);
    EXPECT_EQ(static_cast<int>(e.kind), static_cast<int>(GetParam().kind));
    EXPECT_EQ(e.server_fields, nullptr);
}

// Error::parameters takes the received count first and the expected count second, as the
// Parameters text shows. An ErrorResponse without C becomes a parse error of kind Connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientErrorText,
    ::testing::Values(
        ClientCase{"ToSql",
                   [] { return Error::to_sql(make_message_error("value out of range"), 3); },
                   "[22P02] error serializing parameter 3 -> value out of range",
                   DriverErrorKind::Other},
        ClientCase{"FromSql",
                   [] {
                       // The nested cause appears as one more link after " -> ". Both serialize
                       // and deserialize failures get [22P02] and kind Other, and the number
                       // passed in shows up as the parameter or column index.
                       return Error::from_sql(
                           make_message_error("invalid utf-8", make_message_error("byte 0xff")), 0);
                   },
                   "[22P02] error deserializing column 0 -> invalid utf-8 -> byte 0xff",
                   DriverErrorKind::Other},
        ClientCase{"Closed", [] { return Error::closed(); }, "connection closed",
                   DriverErrorKind::Connection},
        ClientCase{"Io", [] { return Error::io(IoError::unexpected_eof("early eof")); },
                   "error communicating with the server -> early eof",
                   DriverErrorKind::Connection},
        ClientCase{"Parameters", [] { return Error::parameters(1, 2); },
                   "expected 2 parameters but got 1", DriverErrorKind::Connection},
        // An ErrorResponse that could not be parsed has no DbError: not a server error.
        ClientCase{"UnparsableErrorResponse", [] { return Error::db(body({{'S', "ERROR"}})); },
                   "error parsing response from server -> `C` field missing",
                   DriverErrorKind::Connection},
        // A server error wrapped one level deeper is shown through the chain.
        ClientCase{"ServerErrorBelowAnotherError",
                   [] {
                       // Wrapped under authentication and box, the DbError is no longer on top. So
                       // there are no fields, the server's text appears only as chain links, and
                       // the kind is Connection.
                       return Error::authentication(Error::box(Error::db(
                           body({{'S', "FATAL"}, {'C', "28P01"}, {'M', "bad password"}}))));
                   },
                   "authentication error -> db error -> FATAL: bad password",
                   DriverErrorKind::Connection}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- pool checkout failures ----

struct PoolCase {
    const char* name;
    // &PoolError::wait_timeout fits this type, so those factories are static and take no
    // arguments.
    PoolError (*make)();
    std::string own_text;
    std::string expected;
};

class PoolFailure : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolFailure, TextKindAndNoFields) {
    // own_text is the pool error's own to_string. The driver message adds "pool error: " and any
    // further causes, and every pool failure maps to Connection with no fields.
    EXPECT_EQ(GetParam().make().to_string(), GetParam().own_text);
    const DriverError e = pool_driver_error(GetParam().make());
    EXPECT_EQ(e.message, GetParam().expected);
    EXPECT_EQ(e.kind, DriverErrorKind::Connection);
    EXPECT_EQ(e.server_fields, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolFailure,
    ::testing::Values(
        PoolCase{"WaitTimeout", &PoolError::wait_timeout,
                 "Timeout occurred while waiting for a slot to become available",
                 "pool error: Timeout occurred while waiting for a slot to become available"},
        PoolCase{"CreateTimeout", &PoolError::create_timeout,
                 "Timeout occurred while creating a new object",
                 "pool error: Timeout occurred while creating a new object"},
        PoolCase{"Closed", &PoolError::closed, "Pool has been closed",
                 "pool error: Pool has been closed"},
        // The factory's error ends the pool's own text, so the chain goes
        // straight on to its cause.
        PoolCase{"FactoryFailed",
                 [] {
                     // The pool error's own text already ends with the connect error's text, so
                     // that link is skipped and the chain continues with the OS error text.
                     return PoolError::backend(
                         Error::connect(IoError::from_errno(111)));
                 },
                 "Error occurred while creating a new object: error connecting to server",
                 "pool error: Error occurred while creating a new object: error connecting to "
                 "server -> Connection refused (os error 111)"},
        // A server error behind a failed connection is text only: no pg_diag.
        PoolCase{"FactoryServerError",
                 [] {
                     // Even a server error that parses gives text only when it sits under a pool
                     // failure: server_fields stays null.
                     return PoolError::backend(Error::db(
                         body({{'S', "FATAL"}, {'C', "28P01"}, {'M', "bad password"}})));
                 },
                 "Error occurred while creating a new object: db error",
                 "pool error: Error occurred while creating a new object: db error -> FATAL: "
                 "bad password"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zun::core
