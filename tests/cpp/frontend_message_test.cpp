/*
 * Checks the exact bytes that the frontend message writers and request builders produce, and what
 * they do when they fail. Every writer appends to a BytesMut that already holds `kPrefix`, so each
 * test also shows that writers append and never overwrite. Expected bytes are built by hand with
 * `be16`, `be32` and `msg`. Each failing case checks the error kind, the text of the first cause,
 * and that the buffer holds exactly the prefix again. `FakeParam` lets the Bind tests choose a
 * value's format, make it NULL, or make it fail after it has already written part of its bytes.
 */
#include "wire/protocol/frontend_message.hpp"

#include "wire/protocol/bind_param.hpp"
#include "wire/protocol/encode_bind.hpp"
#include "wire/types/pg_type.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zun::wire {
namespace {

using namespace std::literals;

// Both helpers write big-endian. `be32` casts to unsigned first, so -1 becomes four 0xFF bytes,
// which is how NULL lengths appear in the expected Bind bodies.
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}
std::string msg(char tag, std::string_view body) {
    // The length counts its own four bytes and the body but not the type byte. For example,
    // "SELECT 1\0" is 9 bytes, so its length field is 13.
    return std::string(1, tag) + be32(static_cast<std::int32_t>(body.size() + 4)) + std::string(body);
}

// Bytes of an earlier request left in the buffer. Every success must follow them unchanged, and
// every failure must roll the buffer back to exactly them.
const std::string kPrefix = "earlier request";

// The text of an error's first cause.
std::string cause_text(const Error& error) { return error.cause() ? error.cause()->to_string() : "<none>"; }

// ---- the individual writers ----

TEST(FrontendMessage, ExactBytes) {
    using Writer = std::function<WireResult<void>(BytesMut&)>;
    // Wraps writers that return void and cannot fail into the shared `Writer` shape, so that every
    // case can be checked the same way.
    const auto ok = [](auto write) -> Writer {
        return [write](BytesMut& out) -> WireResult<void> {
            write(out);
            return {};
        };
    };
    const std::uint32_t oids[] = {23, 25};
    // The start-up parameters are written in this order, each name and value ending in a NUL, with
    // one more NUL closing the list.
    const std::pair<std::string_view, std::string_view> startup[] = {{"client_encoding", "UTF8"}, {"user", "bob"}};
    // Each case gives a name, a writer and the bytes expected after the prefix. Start-up, SSL and
    // cancel requests carry no type byte. The start-up length of 39 is 4 for the length, 4 for the
    // version, and 31 for the pairs: 16 + 5 + 5 + 4 + 1. CopyFail with an empty message has a
    // length of 5 because its body is a lone NUL.
    const struct {
        std::string name;
        Writer write;
        std::string bytes;
    } cases[] = {
        {"Parse", [&](BytesMut& o) { return frontend::parse("s0", "SELECT $1", oids, o); },
         msg('P', "s0\0SELECT $1\0"s + be16(2) + be32(23) + be32(25))},
        {"Parse without types", [](BytesMut& o) { return frontend::parse("", "SELECT 1", {}, o); },
         msg('P', "\0SELECT 1\0"s + be16(0))},
        {"Describe", [](BytesMut& o) { return frontend::describe('S', "s1", o); }, msg('D', "Ss1\0"s)},
        {"Execute", [](BytesMut& o) { return frontend::execute("", 0, o); }, msg('E', "\0"s + be32(0))},
        {"Sync", ok([](BytesMut& o) { frontend::sync(o); }), "S\0\0\0\4"s},
        {"Query", [](BytesMut& o) { return frontend::query("SELECT 1", o); }, msg('Q', "SELECT 1\0"s)},
        {"Close", [](BytesMut& o) { return frontend::close('S', "s7", o); }, msg('C', "Ss7\0"s)},
        {"Terminate", ok([](BytesMut& o) { frontend::terminate(o); }), "X\0\0\0\4"s},
        {"CopyData", [](BytesMut& o) { return frontend::copy_data("1\tx\n", o); }, msg('d', "1\tx\n")},
        {"CopyDone", ok([](BytesMut& o) { frontend::copy_done(o); }), "c\0\0\0\4"s},
        {"CopyFail with an empty message", [](BytesMut& o) { return frontend::copy_fail("", o); },
         "f\0\0\0\5\0"s},
        {"StartupMessage", [&](BytesMut& o) { return frontend::startup_message(startup, o); },
         be32(39) + be32(196608) + "client_encoding\0UTF8\0user\0bob\0\0"s},
        {"SSLRequest", ok([](BytesMut& o) { frontend::ssl_request(o); }), be32(8) + be32(80877103)},
        {"CancelRequest", ok([](BytesMut& o) { frontend::cancel_request(4321, -2, o); }),
         be32(16) + be32(80877102) + be32(4321) + be32(-2)},
        {"PasswordMessage", [](BytesMut& o) { return frontend::password_message("secret", o); },
         msg('p', "secret\0"s)},
        {"empty PasswordMessage", [](BytesMut& o) { return frontend::password_message("", o); }, msg('p', "\0"s)},
        {"SASLInitialResponse",
         [](BytesMut& o) { return frontend::sasl_initial_response("SCRAM-SHA-256", "n,,n=,r=abc", o); },
         msg('p', "SCRAM-SHA-256\0"s + be32(11) + "n,,n=,r=abc")},
        {"SASLResponse", [](BytesMut& o) { return frontend::sasl_response("c=biws,r=abc,p=xyz", o); },
         msg('p', "c=biws,r=abc,p=xyz")},
    };
    // Every case starts from a fresh buffer holding the prefix, so the comparison covers both
    // appending and the written bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BytesMut out;
        out.put_bytes(kPrefix);
        auto written = c.write(out);
        // On failure, the first cause's text is printed to make a broken case readable.
        ASSERT_TRUE(written.has_value()) << cause_text(written.error());
        EXPECT_EQ(out.view(), kPrefix + c.bytes);
    }
}

TEST(FrontendMessage, FailuresLeaveTheBufferAsItWas) {
    // There is one parameter type more than the 65535 that `EncodeBind.Limits` shows are still
    // accepted.
    const std::vector<std::uint32_t> too_many_oids(65536, 23);
    // The NUL sits inside a start-up value rather than a name, so values are checked too.
    const std::pair<std::string_view, std::string_view> bad_startup[] = {{"user", "bo\0b"sv}};
    const struct {
        std::string name;
        std::function<WireResult<void>(BytesMut&)> write;
        std::string cause;
    } cases[] = {
        {"NUL in a statement name", [](BytesMut& o) { return frontend::parse("s\0"sv, "SELECT 1", {}, o); },
         "string contains embedded null"},
        {"NUL in a query", [](BytesMut& o) { return frontend::parse("", "SELECT\0 1"sv, {}, o); },
         "string contains embedded null"},
        {"more than 65535 parameter types",
         [&](BytesMut& o) { return frontend::parse("", "SELECT 1", too_many_oids, o); },
         "value too large to transmit"},
        {"NUL in a simple query", [](BytesMut& o) { return frontend::query("SELECT 1;\0"sv, o); },
         "string contains embedded null"},
        {"NUL in a Describe name", [](BytesMut& o) { return frontend::describe('S', "\0"sv, o); },
         "string contains embedded null"},
        {"NUL in a Close name", [](BytesMut& o) { return frontend::close('S', "a\0"sv, o); },
         "string contains embedded null"},
        {"NUL in a portal name", [](BytesMut& o) { return frontend::execute("p\0"sv, 0, o); },
         "string contains embedded null"},
        {"NUL in a start-up value", [&](BytesMut& o) { return frontend::startup_message(bad_startup, o); },
         "string contains embedded null"},
        {"NUL in a cleartext password", [](BytesMut& o) { return frontend::password_message("pa\0ss"sv, o); },
         "string contains embedded null"},
        {"NUL in a SASL mechanism",
         [](BytesMut& o) { return frontend::sasl_initial_response("SCRAM\0"sv, "data", o); },
         "string contains embedded null"},
    };
    // Each case must fail with an Encode error and leave the buffer exactly as the prefix. A
    // partly written message must not survive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BytesMut out;
        out.put_bytes(kPrefix);
        auto written = c.write(out);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), ErrorKind::Encode);
        EXPECT_EQ(cause_text(written.error()), c.cause);
        EXPECT_EQ(out.view(), kPrefix);
    }
}

// ---- the Bind writer and the request builders ----

// A value whose behaviour the test chooses: writes `bytes` in `format`, is
// NULL, or fails with `failure`.
class FakeParam final : public BindParam {
public:
    // The default format 0 is text. Callers pass 1 for binary.
    static FakeParam value(std::string bytes, std::int16_t format = 0) { return FakeParam(std::move(bytes), format); }
    // A NULL has no bytes and reports format 1. `to_sql_checked` then answers `IsNull::Yes`.
    static FakeParam null() {
        FakeParam p("", 1);
        p.null_ = true;
        return p;
    }
    // The `partial` bytes are written before the failure is reported. This lets the tests prove
    // that an encoder discards what a failing value had already added.
    static FakeParam failing(std::string failure, std::string partial = "") {
        FakeParam p(std::move(partial), 1);
        p.failure_ = std::move(failure);
        return p;
    }

    std::int16_t encode_format(const PgType&) const override { return format_; }
    // The bytes are written first and the failure is checked after, on purpose, so that the output
    // is dirty when the error comes back.
    ToSqlResult to_sql_checked(const PgType&, BytesMut& out) const override {
        out.put_bytes(bytes_);
        if (!failure_.empty()) return make_message_error(failure_);
        return null_ ? IsNull::Yes : IsNull::No;
    }

private:
    FakeParam(std::string bytes, std::int16_t format) : bytes_(std::move(bytes)), format_(format) {}
    std::string bytes_;
    std::int16_t format_;
    bool null_ = false;
    std::string failure_;
};

// Dereferences without a check; it is used only with built-in type OIDs.
PgType builtin(std::uint32_t oid) { return *PgType::from_oid(oid); }

// Expected Bind layout. It starts with an empty portal, the statement "s3" and four format codes:
// text for "abc", 1 for the NULL, text for the empty value and binary for the `OidParam`. Next
// come the values: length 3 with "abc", -1 with no bytes for NULL, length 0 for the empty string,
// and length 4 with 1234. It ends with a single result-format code 1.
TEST(EncodeBind, WritesFormatsValuesAndOneBinaryResultFormat) {
    const PgType text = builtin(25), int4 = builtin(23);
    const auto a = FakeParam::value("abc", 0);
    const auto null = FakeParam::null();
    const auto empty = FakeParam::value("", 0);
    const OidParam oid(1234);
    const BindArg args[] = {{a, text}, {null, int4}, {empty, text}, {oid, builtin(26)}};

    BytesMut out;
    out.put_bytes(kPrefix);
    ASSERT_TRUE(encode_bind("s3", args, out).has_value());
    EXPECT_EQ(out.view(), kPrefix + msg('B', "\0s3\0"s +                                           //
                                                  be16(4) + be16(0) + be16(1) + be16(0) + be16(1) +  //
                                                  be16(4) + be32(3) + "abc" + be32(-1) + be32(0) +    //
                                                  be32(4) + be32(1234) +                              //
                                                  be16(1) + be16(1)));
}

// Even with no statement name, no formats and no values, the message still ends with one
// result-format code asking for binary.
TEST(EncodeBind, NoValuesStillAskForBinaryResults) {
    BytesMut out;
    ASSERT_TRUE(encode_bind("", {}, out).has_value());
    EXPECT_EQ(out.view(), msg('B', "\0\0"s + be16(0) + be16(0) + be16(1) + be16(1)));
}

// The second of three values fails after writing "partial". The buffer must lose both that partial
// output and the first value's bytes.
TEST(EncodeBind, AFailingValueGivesItsPositionAndLeavesTheBufferUnchanged) {
    const PgType int4 = builtin(23);
    const auto good = FakeParam::value("\0\0\0\1"s, 1);
    const auto bad = FakeParam::failing("integer 99999999999 out of range for integer (int4)", "partial");
    const BindArg args[] = {{good, int4}, {bad, int4}, {good, int4}};

    BytesMut out;
    out.put_bytes(kPrefix);
    auto bound = encode_bind("", args, out);
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().kind(), ErrorKind::ToSql);
    // Positions count from zero, so the failing second value is position 1.
    EXPECT_EQ(bound.error().position(), 1u);
    EXPECT_EQ(bound.error().to_string(), "error serializing parameter 1");
    EXPECT_EQ(cause_text(bound.error()), "integer 99999999999 out of range for integer (int4)");
    EXPECT_EQ(out.view(), kPrefix);

    // The buffer is fit for the next request.
    const BindArg one[] = {{good, int4}};
    // After the rollback, the next Bind starts right after the prefix, so no stray bytes sit
    // between them.
    ASSERT_TRUE(encode_bind("", one, out).has_value());
    EXPECT_EQ(out.view().substr(0, kPrefix.size() + 1), kPrefix + "B");
}

// A count of 65536 must fail and 65535 must pass. The failed attempts also check that the buffer
// returns to the prefix.
TEST(EncodeBind, Limits) {
    const PgType int4 = builtin(23);
    const auto v = FakeParam::value("x", 0);
    const std::vector<BindArg> too_many(65536, BindArg{v, int4});

    BytesMut out;
    out.put_bytes(kPrefix);
    auto bound = encode_bind("", too_many, out);
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().kind(), ErrorKind::Encode);
    EXPECT_EQ(cause_text(bound.error()), "value too large to transmit");
    EXPECT_EQ(out.view(), kPrefix);

    const BindArg one[] = {{v, int4}};
    // A NUL in the statement name is refused before anything remains in the buffer.
    auto bad_name = encode_bind("s\0"sv, one, out);
    ASSERT_FALSE(bad_name.has_value());
    EXPECT_EQ(bad_name.error().kind(), ErrorKind::Encode);
    EXPECT_EQ(cause_text(bad_name.error()), "string contains embedded null");
    EXPECT_EQ(out.view(), kPrefix);

    // 65535 values are still accepted.
    const std::vector<BindArg> most(65535, BindArg{v, int4});
    ASSERT_TRUE(encode_bind("", most, out).has_value());
}

// The Bind is followed by an Execute of the unnamed portal with a row limit of 0, then a Sync, all
// in one buffer.
TEST(WriteBindExecute, BindExecuteSync) {
    const std::vector<PgType> types{builtin(26)};
    const OidParam oid(16385);
    // Values can be passed as pointers.
    const OidParam* params[] = {&oid};

    BytesMut out;
    ASSERT_TRUE(write_bind_execute("s9", types, params, out).has_value());
    EXPECT_EQ(out.view(), msg('B', "\0s9\0"s + be16(1) + be16(1) + be16(1) + be32(4) + be32(16385) + be16(1) +
                                       be16(1)) +
                              msg('E', "\0"s + be32(0)) + msg('S', ""));

    // Values kept by value in a container work as well.
    const std::vector<OidParam> by_value{OidParam(16385)};
    BytesMut again;
    // Values held by value in a container must produce the same bytes as pointers to them.
    ASSERT_TRUE(write_bind_execute("s9", types, by_value, again).has_value());
    EXPECT_EQ(again.view(), out.view());
}

// The statement has two parameter types but three values are given. This is refused as a
// Parameters error, with nothing written after the prefix.
TEST(WriteBindExecute, ParameterCountMustMatch) {
    const std::vector<PgType> types{builtin(23), builtin(23)};
    const auto v = FakeParam::value("x");
    const std::vector<FakeParam> three{v, v, v};

    BytesMut out;
    out.put_bytes(kPrefix);
    auto bound = write_bind_execute("s1", types, three, out);
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().kind(), ErrorKind::Parameters);
    EXPECT_EQ(bound.error().to_string(), "expected 2 parameters but got 3");
    EXPECT_EQ(out.view(), kPrefix);
}

// Parse carries the given types 20 and 25. A Describe of the unnamed statement follows. The Bind
// has two binary format codes, an 8-byte value and -1 for the NULL. Then come Execute and Sync.
TEST(WriteQueryTyped, ParseDescribeBindExecuteSync) {
    const PgType int8 = builtin(20), text = builtin(25);
    const auto a = FakeParam::value("\0\0\0\0\0\0\0\7"s, 1);
    const auto b = FakeParam::null();
    const BindArg args[] = {{a, int8}, {b, text}};

    BytesMut out;
    ASSERT_TRUE(write_query_typed("SELECT $1, $2", args, out).has_value());
    EXPECT_EQ(out.view(), msg('P', "\0SELECT $1, $2\0"s + be16(2) + be32(20) + be32(25)) + msg('D', "S\0"s) +
                              msg('B', "\0\0"s + be16(2) + be16(1) + be16(1) + be16(2) + be32(8) +
                                           "\0\0\0\0\0\0\0\7"s + be32(-1) + be16(1) + be16(1)) +
                              msg('E', "\0"s + be32(0)) + msg('S', ""));
}

// Covers three kinds of failure: an Encode error from the SQL text, a ToSql error from a value,
// and a Parameters error. Each must leave only the prefix in the buffer.
TEST(WriteQueryTyped, FailuresLeaveTheBufferUnchanged) {
    const PgType int4 = builtin(23);
    const auto bad = FakeParam::failing("boom");
    const auto good = FakeParam::value("x");
    const BindArg failing[] = {{bad, int4}};
    const BindArg fine[] = {{good, int4}};
    const struct {
        std::string name;
        std::string sql;
        std::span<const BindArg> args;
        ErrorKind kind;
        std::string cause;
    } cases[] = {
        {"NUL in the SQL", "SELECT\0 $1"s, fine, ErrorKind::Encode, "string contains embedded null"},
        {"a value that cannot be written", "SELECT $1", failing, ErrorKind::ToSql, "boom"},
        {"more values than placeholders", "SELECT 1", fine, ErrorKind::Parameters, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BytesMut out;
        out.put_bytes(kPrefix);
        auto written = write_query_typed(c.sql, c.args, out);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), c.kind);
        EXPECT_EQ(cause_text(written.error()), c.cause);
        EXPECT_EQ(out.view(), kPrefix);
    }
}

// The unnamed statement gets no types and no Describe, and its Bind has no values but still asks
// for binary results.
TEST(WriteUnnamedExecute, ParseBindExecuteSyncOfTheUnnamedStatement) {
    BytesMut out;
    ASSERT_TRUE(write_unnamed_execute("COPY t FROM STDIN", out).has_value());
    EXPECT_EQ(out.view(), msg('P', "\0COPY t FROM STDIN\0"s + be16(0)) +
                              msg('B', "\0\0"s + be16(0) + be16(0) + be16(1) + be16(1)) +
                              msg('E', "\0"s + be32(0)) + msg('S', ""));

    BytesMut failed;
    failed.put_bytes(kPrefix);
    // A NUL anywhere in the SQL text makes the whole three-message request fail, and the buffer
    // goes back to the prefix.
    auto bad = write_unnamed_execute("COPY t\0 FROM STDIN"s, failed);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::Encode);
    EXPECT_EQ(cause_text(bad.error()), "string contains embedded null");
    EXPECT_EQ(failed.view(), kPrefix);
}

// Parse, a Describe of the named statement, then a Sync. There is no Bind, so nothing runs yet.
TEST(WritePrepare, ParseDescribeSync) {
    const std::vector<PgType> types{builtin(23)};
    BytesMut out;
    ASSERT_TRUE(write_prepare("s0", "SELECT $1", types, out).has_value());
    EXPECT_EQ(out.view(), msg('P', "s0\0SELECT $1\0"s + be16(1) + be32(23)) + msg('D', "Ss0\0"s) + msg('S', ""));

    BytesMut inferred;
    // An empty list of types sends a count of 0, which leaves every parameter type to the server.
    ASSERT_TRUE(write_prepare("s1", "SELECT 1", {}, inferred).has_value());
    EXPECT_EQ(inferred.view(), msg('P', "s1\0SELECT 1\0"s + be16(0)) + msg('D', "Ss1\0"s) + msg('S', ""));

    BytesMut failed;
    failed.put_bytes(kPrefix);
    // A NUL inside a quoted literal is still a NUL in the text and is refused.
    auto bad = write_prepare("s2", "SELECT '\0'"s, {}, failed);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::Encode);
    EXPECT_EQ(failed.view(), kPrefix);
}

// The simple query is a single 'Q' message whose SQL ends in a NUL.
TEST(WriteSimpleQuery, QueryOrEncodeError) {
    BytesMut out;
    ASSERT_TRUE(write_simple_query("BEGIN", out).has_value());
    EXPECT_EQ(out.view(), msg('Q', "BEGIN\0"s));

    BytesMut failed;
    failed.put_bytes(kPrefix);
    auto bad = write_simple_query("SELECT 1;\0SELECT 2"s, failed);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::Encode);
    // The outer error gives a general message, while the specific reason is carried by its first
    // cause.
    EXPECT_EQ(bad.error().to_string(), "error encoding message to server");
    EXPECT_EQ(cause_text(bad.error()), "string contains embedded null");
    EXPECT_EQ(failed.view(), kPrefix);
}

}  // namespace
}  // namespace zun::wire
