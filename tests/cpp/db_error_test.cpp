/*
 * Tests DbError::parse on hand-built ErrorResponse bodies. Successful parses check that each field
 * type reaches its accessor, how positions, line numbers and severity words are read, and how
 * repeated, unknown and invalid UTF-8 fields are handled. Failing parses check the IoErrorCategory
 * and the exact message for each kind of malformed body. body and required_plus build the byte
 * layout and parse_ok unwraps a result, so most tests read as tables of field lists and expected
 * values.
 */
#include "wire/errors/db_error.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace zun::wire {
namespace {

using Field = std::pair<char, std::string_view>;

// An ErrorResponse body: each field's type byte and NUL-terminated value,
// then the closing zero byte.
std::string body(std::initializer_list<Field> fields) {
    std::string out;
    for (const auto& [type, value] : fields) {
        out.push_back(type);
        out.append(value);
        out.push_back('\0');
    }
    // An empty field list yields a lone zero byte, which the parser frames correctly and then
    // rejects for the missing S field.
    out.push_back('\0');
    return out;
}

// Starts with S, C and M already set, so a test can vary one optional field and still pass the
// required-field checks. The extra fields come after the required ones, which matters where a
// later field replaces an earlier one.
std::string required_plus(std::initializer_list<Field> extra) {
    std::string out = body({{'S', "ERROR"}, {'C', "XX000"}, {'M', "boom"}});
    // Drops the first body's closing zero so the extra fields continue the same list and the
    // second body's zero closes the whole thing. required_plus({}) is therefore just the three
    // required fields.
    out.pop_back();
    out += body(extra);
    return out;
}

// For a parse expected to succeed. ADD_FAILURE records a non-fatal failure that carries the
// parser's message, so the cause shows in the output, but the test keeps running.
DbError parse_ok(std::string_view bytes) {
    auto parsed = DbError::parse(bytes);
    if (!parsed) ADD_FAILURE() << "parse failed: " << parsed.error().message();
    return std::move(parsed).value();
}

TEST(DbErrorParse, TypicalErrorResponse) {
    const DbError e = parse_ok(body({
        {'S', "ERROR"}, {'V', "ERROR"}, {'C', "42P01"},
        {'M', "relation \"nope\" does not exist"}, {'P', "15"},
    }));
    EXPECT_EQ(e.severity(), "ERROR");
    EXPECT_EQ(e.parsed_severity(), ParsedSeverity::Error);
    EXPECT_EQ(e.code(), "42P01");
    EXPECT_TRUE(e.code().is_known());
    EXPECT_EQ(e.message(), "relation \"nope\" does not exist");
    ASSERT_TRUE(e.position().has_value());
    // A P field gives an original position, as opposed to the internal kind built from p and q.
    EXPECT_EQ(*e.position(), DbErrorPosition::original(15));
    EXPECT_EQ(e.detail(), std::nullopt);
    EXPECT_EQ(e.line(), std::nullopt);
    // With no D or H field, to_string is the severity, a colon and the message.
    EXPECT_EQ(e.to_string(), "ERROR: relation \"nope\" does not exist");
    // A parsed error carries no underlying source error.
    EXPECT_EQ(e.source(), nullptr);
}

// Every known field type is sent once. S and V differ on purpose, showing that severity() returns
// the S text as sent while parsed_severity() comes from V.
TEST(DbErrorParse, EveryFieldReachesItsAccessor) {
    const DbError e = parse_ok(body({
        {'S', "FEHLER"}, {'V', "FATAL"}, {'C', "23505"}, {'M', "msg"},
        {'D', "detail"}, {'H', "hint"}, {'W', "where"}, {'s', "schema"},
        {'t', "table"}, {'c', "column"}, {'d', "datatype"}, {'n', "constraint"},
        {'F', "file.c"}, {'L', "42"}, {'R', "routine"}, {'p', "3"}, {'q', "SELECT 1"},
    }));
    EXPECT_EQ(e.severity(), "FEHLER");
    EXPECT_EQ(e.parsed_severity(), ParsedSeverity::Fatal);
    EXPECT_EQ(e.code(), "23505");
    EXPECT_EQ(e.message(), "msg");
    EXPECT_EQ(e.detail(), "detail");
    EXPECT_EQ(e.hint(), "hint");
    EXPECT_EQ(e.where_(), "where");
    EXPECT_EQ(e.schema(), "schema");
    EXPECT_EQ(e.table(), "table");
    EXPECT_EQ(e.column(), "column");
    EXPECT_EQ(e.datatype(), "datatype");
    EXPECT_EQ(e.constraint(), "constraint");
    EXPECT_EQ(e.file(), "file.c");
    // The L text is read as an unsigned number.
    EXPECT_EQ(e.line(), 42u);
    EXPECT_EQ(e.routine(), "routine");
    ASSERT_TRUE(e.position().has_value());
    // With p and q present and no P, the position is internal and carries the query text from q.
    EXPECT_TRUE(e.position()->is_internal());
    EXPECT_EQ(e.position()->position(), 3u);
    EXPECT_EQ(e.position()->query(), "SELECT 1");
    // Only detail and hint join the message; the other fields stay out.
    EXPECT_EQ(e.to_string(), "FEHLER: msg\nDETAIL: detail\nHINT: hint");
}

// required_plus supplies S ERROR and M boom, so the hint line follows the message directly, with
// no DETAIL line.
TEST(DbErrorParse, ToStringWithHintOnly) {
    const DbError e = parse_ok(required_plus({{'H', "try again"}}));
    EXPECT_EQ(e.to_string(), "ERROR: boom\nHINT: try again");
}

// In these cases a P field yields an original position and beats p and q in any order. p with q
// yields an internal position in either order, q alone yields none, and of two P fields the later
// one counts. The largest case is the 32-bit unsigned maximum; one past it is rejected in
// RejectsEveryNonNumber.
TEST(DbErrorParse, Positions) {
    const struct {
        const char* name;
        std::string body;
        std::optional<DbErrorPosition> expected;
    } cases[] = {
        {"none", required_plus({}), std::nullopt},
        {"plus sign", required_plus({{'P', "+12"}}), DbErrorPosition::original(12)},
        {"leading zeros", required_plus({{'P', "0007"}}), DbErrorPosition::original(7)},
        {"zero", required_plus({{'P', "0"}}), DbErrorPosition::original(0)},
        {"largest", required_plus({{'P', "4294967295"}}), DbErrorPosition::original(4294967295u)},
        {"internal", required_plus({{'p', "3"}, {'q', "SELECT x"}}),
         DbErrorPosition::internal(3, "SELECT x")},
        {"q before p", required_plus({{'q', "SELECT x"}, {'p', "3"}}),
         DbErrorPosition::internal(3, "SELECT x")},
        {"P wins over p and q", required_plus({{'p', "3"}, {'q', "SELECT x"}, {'P', "9"}}),
         DbErrorPosition::original(9)},
        {"P with p but no q", required_plus({{'P', "5"}, {'p', "3"}}),
         DbErrorPosition::original(5)},
        {"q alone is dropped", required_plus({{'q', "SELECT x"}}), std::nullopt},
        {"later P replaces earlier", required_plus({{'P', "1"}, {'P', "2"}}),
         DbErrorPosition::original(2)},
    };
    for (const auto& c : cases) {
        const DbError e = parse_ok(c.body);
        // Comparing the optionals means the none cases pass only when position() is empty; the
        // case name tags any failure.
        EXPECT_EQ(e.position(), c.expected) << c.name;
    }
}

// L accepts leading zeros and a plus sign, like P.
TEST(DbErrorParse, LineNumber) {
    EXPECT_EQ(parse_ok(required_plus({{'L', "007"}})).line(), 7u);
    EXPECT_EQ(parse_ok(required_plus({{'L', "+1"}})).line(), 1u);
}

// Each severity word round-trips: V parses to the enum value, and to_string of that value gives
// back the same word.
TEST(DbErrorParse, SeverityWords) {
    const struct { std::string_view word; ParsedSeverity severity; } cases[] = {
        {"PANIC", ParsedSeverity::Panic},   {"FATAL", ParsedSeverity::Fatal},
        {"ERROR", ParsedSeverity::Error},   {"WARNING", ParsedSeverity::Warning},
        {"NOTICE", ParsedSeverity::Notice}, {"DEBUG", ParsedSeverity::Debug},
        {"INFO", ParsedSeverity::Info},     {"LOG", ParsedSeverity::Log},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ok(required_plus({{'V', c.word}})).parsed_severity(), c.severity) << c.word;
        EXPECT_EQ(to_string(c.severity), c.word);
    }
    // Without V, parsed_severity is empty even though S is present, so it does not fall back to S.
    EXPECT_EQ(parse_ok(required_plus({})).parsed_severity(), std::nullopt);
}

// For repeated types the last value wins, the unknown type byte Z is skipped without error, and an
// empty D value still counts as present.
TEST(DbErrorParse, LaterFieldReplacesEarlierAndUnknownTypesAreSkipped) {
    const DbError e = parse_ok(body({
        {'S', "NOTICE"}, {'M', "first"}, {'C', "00000"}, {'Z', "unknown"},
        {'M', "second"}, {'C', "ZZ999"}, {'D', ""},
    }));
    EXPECT_EQ(e.message(), "second");
    EXPECT_EQ(e.code(), "ZZ999");
    // ZZ999 passes the SQLSTATE shape check but is not a known code, so code() accepts unlisted
    // codes.
    EXPECT_FALSE(e.code().is_known());
    EXPECT_EQ(e.detail(), "");  // present, though empty
}

// Invalid bytes in field values are replaced rather than rejected, and the valid two-byte sequence
// in the message is kept unchanged.
TEST(DbErrorParse, InvalidUtf8BecomesReplacementCharacter) {
    const DbError e = parse_ok(body({
        {'S', "ERR\xff"}, {'C', "XX000"}, {'M', "caf\xc3\xa9 \xe2\x82 x\xc0\xaf"},
    }));
    EXPECT_EQ(e.severity(), "ERR\xef\xbf\xbd");
    EXPECT_EQ(e.message(), "caf\xc3\xa9 \xef\xbf\xbd x\xef\xbf\xbd\xef\xbf\xbd");
}

// Bodies cut off where a type byte is due fail with the buffer-fill message, and bodies cut off
// after a type byte fail with unexpected EOF. Anything after the closing zero, even another zero,
// is InvalidInput. The required-field cases fix the check order as S, then C, then M, then the
// rule that p needs q. A bad number or a bad V stops the parse as soon as the field is read,
// before any required check.
TEST(DbErrorParse, Failures) {
    using C = IoErrorCategory;
    const std::string ok = body({{'S', "ERROR"}, {'C', "XX000"}, {'M', "m"}});
    const struct {
        const char* name;
        std::string body;
        IoErrorCategory category;
        std::string_view message;
    } cases[] = {
        {"empty body", "", C::UnexpectedEof, "failed to fill whole buffer"},
        {"ends inside a value", std::string("SERR"), C::UnexpectedEof, "unexpected EOF"},
        {"type byte only", std::string("S"), C::UnexpectedEof, "unexpected EOF"},
        {"no closing zero", ok.substr(0, ok.size() - 1), C::UnexpectedEof,
         "failed to fill whole buffer"},
        {"byte after closing zero", ok + "x", C::InvalidInput,
         "invalid message length: error fields is not drained"},
        {"zero after closing zero", ok + std::string(1, '\0'), C::InvalidInput,
         "invalid message length: error fields is not drained"},
        {"closing zero alone", body({}), C::InvalidInput, "`S` field missing"},
        {"neither S nor C", body({{'M', "m"}}), C::InvalidInput, "`S` field missing"},
        {"S checked before C and M", body({{'V', "ERROR"}}), C::InvalidInput, "`S` field missing"},
        {"no C", body({{'S', "ERROR"}, {'M', "m"}}), C::InvalidInput, "`C` field missing"},
        {"no M", body({{'S', "ERROR"}, {'C', "XX000"}}), C::InvalidInput, "`M` field missing"},
        {"p without q", required_plus({{'p', "3"}}), C::InvalidInput,
         "`q` field missing but `p` field present"},
        {"required fields before q", body({{'p', "3"}}), C::InvalidInput, "`S` field missing"},
        {"bad P stops before required checks", body({{'P', "x"}}), C::InvalidInput,
         "`P` field did not contain an integer"},
        {"bad L stops the parse", body({{'L', "-1"}, {'S', "E"}, {'C', "X"}, {'M', "m"}}),
         C::InvalidInput, "`L` field did not contain an integer"},
        {"bad p", required_plus({{'p', "1e3"}, {'q', "x"}}), C::InvalidInput,
         "`p` field did not contain an integer"},
        {"bad V", body({{'V', "warning"}}), C::InvalidInput, "`V` field contained an invalid value"},
        {"SQLSTATE too short", body({{'S', "ERROR"}, {'C', "2350"}, {'M', "m"}}), C::InvalidInput,
         "`C` field did not contain a SQLSTATE"},
        {"SQLSTATE too long", body({{'S', "ERROR"}, {'C', "235050"}, {'M', "m"}}), C::InvalidInput,
         "`C` field did not contain a SQLSTATE"},
        {"SQLSTATE in lower case", body({{'S', "ERROR"}, {'C', "42p01"}, {'M', "m"}}), C::InvalidInput,
         "`C` field did not contain a SQLSTATE"},
        {"SQLSTATE with a control byte", body({{'S', "ERROR"}, {'C', "4\x01P01"}, {'M', "m"}}), C::InvalidInput,
         "`C` field did not contain a SQLSTATE"},
        {"empty SQLSTATE", body({{'S', "ERROR"}, {'C', ""}, {'M', "m"}}), C::InvalidInput,
         "`C` field did not contain a SQLSTATE"},
    };
    for (const auto& c : cases) {
        const auto parsed = DbError::parse(c.body);
        ASSERT_FALSE(parsed.has_value()) << c.name;
        EXPECT_EQ(parsed.error().category(), c.category) << c.name;
        EXPECT_EQ(parsed.error().message(), c.message) << c.name;
        // The IoError's to_string equals the bare message, with no category prefix.
        EXPECT_EQ(parsed.error().to_string(), c.message) << c.name;
    }
}

// Each bad number is tried as P, p and L. A q field is always added so that p cannot fail for a
// missing q, leaving the integer check as the only cause. The list covers signs, whitespace, hex,
// decimals, the first value past 32 bits, a value past 64 bits and a non-ASCII digit.
TEST(DbErrorParse, RejectsEveryNonNumber) {
    const std::string_view bad_numbers[] = {
        "", "+", "++1", "-1", "-0", " 1", "1 ", "1\t", "0x1", "1.0", "4294967296",
        "99999999999999999999", "\xef\xbc\x91",  // fullwidth digit one
    };
    for (const char type : {'P', 'p', 'L'}) {
        const std::string expected = std::string("`") + type + "` field did not contain an integer";
        for (const std::string_view value : bad_numbers) {
            // The bad field comes after S, C and M and before q, so the parse fails while reading
            // that field.
            const auto parsed = DbError::parse(required_plus({{type, value}, {'q', "x"}}));
            ASSERT_FALSE(parsed.has_value()) << type << " " << value;
            EXPECT_EQ(parsed.error().message(), expected) << value;
        }
    }
}

// V must match a severity word exactly: wrong case, a trailing space, a prefix, a longer word and
// the empty string all fail.
TEST(DbErrorParse, SeverityWordIsExact) {
    for (const std::string_view word : {"warning", "Error", "", "ERROR ", "INFORMATION", "LO"}) {
        const auto parsed = DbError::parse(required_plus({{'V', word}}));
        ASSERT_FALSE(parsed.has_value()) << word;
        EXPECT_EQ(parsed.error().message(), "`V` field contained an invalid value");
    }
}

}  // namespace
}  // namespace zun::wire
