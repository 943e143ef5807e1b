/*
 * Checks how backend protocol messages are decoded, both for well-formed input and for the exact
 * error message and category each malformed input must produce. parse_message turns one tag and
 * body into a variant alternative. DataRow, RowDescription, ParameterDescription and the SASL
 * mechanism list are then read field by field through walkers whose next reports an item, a clean
 * end or an error. BackendMessages cuts a buffer of framed messages apart and decodes them one per
 * call. The helpers build bodies in big-endian order so that every byte offset in the cases can be
 * counted by hand.
 */
#include "wire/protocol/backend_message.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zun::wire {
namespace {

using namespace std::literals;

// Writes the high byte first, so be16(2) is the bytes 0x00 0x02, the layout used for every count
// and format code here.
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// Shifts the unsigned copy so that negative inputs encode as two's complement; be32(-1) gives four
// 0xff bytes, which a DataRow reads as NULL and a ParameterDescription reads as OID 4294967295.
std::string be32(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}
// Frames a whole message: the length counts its own four bytes plus the body but not the tag, so
// msg('Z', "I") is 'Z', 0, 0, 0, 5, 'I'.
std::string msg(char tag, std::string_view body) {
    return std::string(1, tag) + be32(static_cast<std::int32_t>(body.size() + 4)) + std::string(body);
}

// One RowDescription field: name, then table OID, column id, type OID, type
// size, type modifier and format.
std::string row_field(std::string_view name, std::uint32_t table, std::int16_t column, std::uint32_t type,
                      std::int16_t size, std::int32_t modifier, std::int16_t format) {
    // Signed size, column and format values are cast to unsigned before encoding, so a type size
    // of -1 goes out as 0xffff and must read back as -1.
    return std::string(name) + '\0' + be32(static_cast<std::int32_t>(table)) +
           be16(static_cast<std::uint16_t>(column)) + be32(static_cast<std::int32_t>(type)) +
           be16(static_cast<std::uint16_t>(size)) + be32(modifier) + be16(static_cast<std::uint16_t>(format));
}

// Copies the test string into a Bytes buffer, so the parser reads from its own buffer and not from
// the test's temporary strings.
Result<backend::Message, IoError> parse(char tag, const std::string& body) {
    return backend::parse_message(tag, Bytes::copy_from(body));
}

// Parses and unwraps in one step. A decode error or a wrong alternative is recorded as a test
// failure with the error text before the value is taken.
template <class T>
T parse_as(char tag, const std::string& body) {
    auto m = parse(tag, body);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
    if (!m) return std::get<T>(backend::Message(backend::NoData{}));  // throws: the test fails
    EXPECT_TRUE(std::holds_alternative<T>(*m));
    return std::get<T>(std::move(*m));
}

// ---- messages whose layout is fixed ----

TEST(BackendMessageParse, FixedLayouts) {
    {
        // BackendKeyData is two big-endian int32s, and a negative secret key keeps its sign.
        auto m = parse_as<backend::BackendKeyData>('K', be32(1234) + be32(-5));
        EXPECT_EQ(m.process_id, 1234);
        EXPECT_EQ(m.secret_key, -5);
    }
    // ReadyForQuery's body is exactly one status byte.
    EXPECT_EQ(parse_as<backend::ReadyForQuery>('Z', "T").status, 'T');
    // The "s" literal keeps the terminating NUL in the body, and the decoded tag view stops before
    // it.
    EXPECT_EQ(parse_as<backend::CommandComplete>('C', "INSERT 0 5\0"s).tag.view(), "INSERT 0 5");
    // CopyData keeps the whole body unchanged, tabs and newline included.
    EXPECT_EQ(parse_as<backend::CopyData>('d', "1\tx\n").data.view(), "1\tx\n");
    // Error and notice bodies stay raw, field terminators and all, for later field-by-field
    // reading.
    EXPECT_EQ(parse_as<backend::ErrorResponse>('E', "SERROR\0\0"s).fields.view(), "SERROR\0\0"s);
    EXPECT_EQ(parse_as<backend::NoticeResponse>('N', "SNOTICE\0\0"s).fields.view(), "SNOTICE\0\0"s);
    {
        // ParameterStatus is two NUL-terminated strings in a row.
        auto m = parse_as<backend::ParameterStatus>('S', "DateStyle\0ISO, MDY\0"s);
        EXPECT_EQ(m.name.view(), "DateStyle");
        EXPECT_EQ(m.value.view(), "ISO, MDY");
    }
    {
        // A process id, then channel and payload, each NUL-terminated; an empty payload is just
        // its final NUL.
        auto m = parse_as<backend::NotificationResponse>('A', be32(77) + "jobs\0\0"s);
        EXPECT_EQ(m.process_id, 77);
        EXPECT_EQ(m.channel.view(), "jobs");
        EXPECT_EQ(m.message.view(), "");
    }
    {
        // Copy responses carry an overall format byte, a 16-bit column count, then one 16-bit
        // format per column: here overall 1, and two columns with formats 1 and 0.
        auto m = parse_as<backend::CopyOutResponse>('H', "\1"s + be16(2) + be16(1) + be16(0));
        EXPECT_EQ(m.format(), 1);
        ASSERT_EQ(m.column_count(), 2u);
        EXPECT_EQ(m.column_format(0), 1);
        EXPECT_EQ(m.column_format(1), 0);
    }
    // A zero count with no format entries is a complete body, and CopyBoth shares the same layout.
    EXPECT_EQ(parse_as<backend::CopyInResponse>('G', "\0"s + be16(0)).column_count(), 0u);
    EXPECT_EQ(parse_as<backend::CopyBothResponse>('W', "\0"s + be16(1) + be16(0)).column_count(), 1u);

    // Each expected alternative is found by building the type and reading its variant index, so no
    // position in the variant is hard-coded.
    const struct {
        char tag;
        std::size_t index;
    } empties[] = {
        {'1', backend::Message(backend::ParseComplete{}).index()},
        {'2', backend::Message(backend::BindComplete{}).index()},
        {'3', backend::Message(backend::CloseComplete{}).index()},
        {'c', backend::Message(backend::CopyDone{}).index()},
        {'I', backend::Message(backend::EmptyQueryResponse{}).index()},
        {'n', backend::Message(backend::NoData{}).index()},
        {'s', backend::Message(backend::PortalSuspended{}).index()},
    };
    // Every bodiless tag must decode from an empty body into its own alternative.
    for (const auto& e : empties) {
        auto m = parse(e.tag, "");
        ASSERT_TRUE(m.has_value()) << e.tag;
        EXPECT_EQ(m->index(), e.index) << e.tag;
    }
}

// Every 'R' body starts with a 32-bit code that picks the alternative; codes 5, 8, 10, 11 and 12
// carry further bytes after it.
TEST(BackendMessageParse, Authentication) {
    const struct {
        std::string body;
        std::size_t index;
    } cases[] = {
        {be32(0), backend::Message(backend::AuthenticationOk{}).index()},
        {be32(2), backend::Message(backend::AuthenticationKerberosV5{}).index()},
        {be32(3), backend::Message(backend::AuthenticationCleartextPassword{}).index()},
        {be32(5) + "salt", backend::Message(backend::AuthenticationMd5Password{}).index()},
        {be32(6), backend::Message(backend::AuthenticationScmCredential{}).index()},
        {be32(7), backend::Message(backend::AuthenticationGss{}).index()},
        {be32(8) + "gss", backend::Message(backend::AuthenticationGssContinue{}).index()},
        {be32(9), backend::Message(backend::AuthenticationSspi{}).index()},
        {be32(10) + "SCRAM-SHA-256\0\0"s, backend::Message(backend::AuthenticationSasl{}).index()},
        {be32(11) + "r=abc,s=xyz,i=4096", backend::Message(backend::AuthenticationSaslContinue{}).index()},
        {be32(12) + "v=sig", backend::Message(backend::AuthenticationSaslFinal{}).index()},
    };
    for (const auto& c : cases) {
        auto m = parse('R', c.body);
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_EQ(m->index(), c.index);
    }

    // The MD5 salt is the four bytes after the code, stored unsigned so 0xfe and 0xff stay 254 and
    // 255.
    const auto md5 = parse_as<backend::AuthenticationMd5Password>('R', be32(5) + "\x01\x02\xfe\xff");
    EXPECT_EQ(md5.salt, (std::array<std::uint8_t, 4>{1, 2, 0xfe, 0xff}));
    // SASL continue and final data are the rest of the body after the code.
    EXPECT_EQ(parse_as<backend::AuthenticationSaslContinue>('R', be32(11) + "r=abc").data.view(), "r=abc");
    EXPECT_EQ(parse_as<backend::AuthenticationSaslFinal>('R', be32(12) + "v=sig").data.view(), "v=sig");
}

// The errors fall into patterns: a fixed-size read that runs short gives "failed to fill whole
// buffer", a string with no NUL gives "unexpected EOF", bytes left after a complete layout give
// "expected buffer to be empty", and unknown codes or tags are quoted, with a non-printable tag
// shown as an escape.
TEST(BackendMessageParse, MalformedBodies) {
    const struct {
        char tag;
        std::string body;
        std::string error;
        IoErrorCategory category;
    } cases[] = {
        {'K', be32(1) + "\0\0"s, "failed to fill whole buffer", IoErrorCategory::UnexpectedEof},
        {'K', be32(1) + be32(2) + "x", "invalid message length: expected buffer to be empty",
         IoErrorCategory::InvalidInput},
        {'Z', "", "failed to fill whole buffer", IoErrorCategory::UnexpectedEof},
        {'Z', "II", "invalid message length: expected buffer to be empty", IoErrorCategory::InvalidInput},
        {'C', "SELECT 1", "unexpected EOF", IoErrorCategory::UnexpectedEof},
        {'C', "SELECT 1\0x"s, "invalid message length: expected buffer to be empty", IoErrorCategory::InvalidInput},
        {'S', "name\0value"s, "unexpected EOF", IoErrorCategory::UnexpectedEof},
        {'S', "name"s, "unexpected EOF", IoErrorCategory::UnexpectedEof},
        {'A', "\0\0\0"s, "failed to fill whole buffer", IoErrorCategory::UnexpectedEof},
        {'A', be32(1) + "chan\0"s, "unexpected EOF", IoErrorCategory::UnexpectedEof},
        {'D', "\0"s, "failed to fill whole buffer", IoErrorCategory::UnexpectedEof},
        {'T', "", "failed to fill whole buffer", IoErrorCategory::UnexpectedEof},
        {'t', "\0"s, "failed to fill whole buffer", IoErrorCategory::UnexpectedEof},
        {'H', "\0\0"s, "failed to fill whole buffer", IoErrorCategory::UnexpectedEof},
        {'H', "\0"s + be16(2) + be16(0), "failed to fill whole buffer", IoErrorCategory::UnexpectedEof},
        {'G', "\0"s + be16(0) + "x", "invalid message length: expected buffer to be empty",
         IoErrorCategory::InvalidInput},
        {'1', "x", "invalid message length: expected buffer to be empty", IoErrorCategory::InvalidInput},
        {'n', "x", "invalid message length: expected buffer to be empty", IoErrorCategory::InvalidInput},
        {'R', "\0\0"s, "failed to fill whole buffer", IoErrorCategory::UnexpectedEof},
        {'R', be32(5) + "abc", "failed to fill whole buffer", IoErrorCategory::UnexpectedEof},
        {'R', be32(0) + "x", "invalid message length: expected buffer to be empty", IoErrorCategory::InvalidInput},
        {'R', be32(4), "unknown authentication tag `4`", IoErrorCategory::InvalidInput},
        {'R', be32(-1), "unknown authentication tag `-1`", IoErrorCategory::InvalidInput},
        {'Q', "", "unknown message tag `Q`", IoErrorCategory::InvalidInput},
        {'\x01', "", "unknown message tag `\\x01`", IoErrorCategory::InvalidInput},
    };
    for (const auto& c : cases) {
        auto m = parse(c.tag, c.body);
        ASSERT_FALSE(m.has_value()) << c.tag << " " << c.error;
        EXPECT_EQ(m.error().message(), c.error) << c.tag;
        EXPECT_EQ(m.error().category(), c.category) << c.tag << " " << c.error;
    }
}

// ---- DataRow ----

// Walks a DataRow body and renders it: each field as its text, NULL as "~",
// fields separated by "|", then "!" and the error text if the walk fails.
std::string walk_data_row(const std::string& body) {
    // next fills range and reports true for a field, false at a clean end, or an error. row.field
    // then turns the range into the field text, or into an empty optional for NULL.
    const auto row = parse_as<backend::DataRow>('D', body);
    std::string out;
    auto ranges = row.ranges();
    std::optional<backend::FieldRange> range;
    // The first flag keeps the separator off the first field, so three fields ending in an empty
    // one render as "ab|~|".
    for (bool first = true;; first = false) {
        auto more = ranges.next(range);
        // Fields read before the failure stay in the output; "x!failed to fill whole buffer" shows
        // the second field's length was missing.
        if (!more) return out + "!" + more.error().message();
        if (!*more) return out;
        if (!first) out += "|";
        const auto field = row.field(range);
        out += field ? std::string(*field) : "~";
    }
}

TEST(DataRow, FieldRanges) {
    // Bytes left after the announced count are only reported by the next call after the last
    // field, as "datarowrange is not empty".
    const struct {
        std::string name;
        std::string body;
        std::string walked;
    } cases[] = {
        {"values, NULL and an empty value", be16(3) + be32(2) + "ab" + be32(-1) + be32(0), "ab|~|"},
        {"any negative length is NULL", be16(1) + be32(-7), "~"},
        {"no fields", be16(0), ""},
        {"a length cut short", be16(1) + "\0\0"s, "!failed to fill whole buffer"},
        {"a field longer than what is left", be16(1) + be32(5) + "abc", "!unexpected EOF"},
        {"fewer fields than announced", be16(2) + be32(1) + "x", "x!failed to fill whole buffer"},
        {"bytes after the last field", be16(1) + be32(1) + "xy", "x!invalid message length: datarowrange is not empty"},
        {"bytes without any field", be16(0) + "z", "!invalid message length: datarowrange is not empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(walk_data_row(c.body), c.walked) << c.name;
}

TEST(DataRow, CollectRangesIndexTheFieldData) {
    // The buffer starts after the 2-byte count: length 3 sits at 0..3, "abc" at 4..6 (half-open
    // range {4, 7}), the NULL length at 7..10, length 0 at 11..14, and the empty field as {15,
    // 15}.
    const auto row = parse_as<backend::DataRow>('D', be16(3) + be32(3) + "abc" + be32(-1) + be32(0));
    EXPECT_EQ(row.len(), 3);
    // After the call, ranges holds only this row's three entries, so the prefilled one must be
    // gone.
    std::vector<std::optional<backend::FieldRange>> ranges{backend::FieldRange{9, 9}};  // replaced
    ASSERT_TRUE(row.collect_ranges(ranges).has_value());
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0], (backend::FieldRange{4, 7}));
    EXPECT_EQ(ranges[1], std::nullopt);
    EXPECT_EQ(ranges[2], (backend::FieldRange{15, 15}));
    EXPECT_EQ(row.buffer().view().substr(4, 3), "abc");

    // Parsing accepts a length of 9 with no data after it. The overrun only surfaces when
    // collect_ranges walks the fields.
    const auto bad = parse_as<backend::DataRow>('D', be16(1) + be32(9));
    auto failed = bad.collect_ranges(ranges);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "unexpected EOF");
}

// ---- RowDescription ----

TEST(RowDescription, DecodesFieldsInPlace) {
    // Two fields: the second has a UTF-8 name with a two-byte character, variable size -1 and
    // modifier 68.
    const std::string body =
        be16(2) + row_field("id", 16384, 1, 23, 4, -1, 1) + row_field("na\xc3\xafve", 0, 0, 25, -1, 68, 0);
    const auto desc = parse_as<backend::RowDescription>('T', body);
    EXPECT_EQ(desc.len(), 2);
    // Each next call decodes the following field into f and reports true, or false once the
    // announced count is reached.
    auto fields = desc.fields();
    backend::RowField f{};

    ASSERT_TRUE(*fields.next(f));
    EXPECT_EQ(f.name, "id");
    EXPECT_EQ(f.table_oid, 16384u);
    EXPECT_EQ(f.column_id, 1);
    EXPECT_EQ(f.type_oid, 23u);
    EXPECT_EQ(f.type_size, 4);
    EXPECT_EQ(f.type_modifier, -1);
    EXPECT_EQ(f.format, 1);
    EXPECT_GE(f.name.data(), desc.buffer().data());  // a view, not a copy
    EXPECT_LT(f.name.data(), desc.buffer().data() + desc.buffer().size());

    ASSERT_TRUE(*fields.next(f));
    EXPECT_EQ(f.name, "na\xc3\xafve");
    EXPECT_EQ(f.type_oid, 25u);
    EXPECT_EQ(f.type_size, -1);
    EXPECT_EQ(f.type_modifier, 68);

    // After the two announced fields the walk ends cleanly rather than with an error.
    auto end = fields.next(f);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(*end);
}

TEST(RowDescription, MalformedFields) {
    // One complete valid field, repeated or cut short to build bodies whose field count or length
    // is wrong.
    const std::string good = row_field("a", 0, 0, 23, 4, -1, 1);
    const struct {
        std::string name;
        std::string body;
        int fields_before_error;
        std::string error;
        IoErrorCategory category;
    } cases[] = {
        {"a name without NUL", be16(1) + "abc", 0, "unexpected EOF", IoErrorCategory::UnexpectedEof},
        {"a fixed part cut short", be16(1) + good.substr(0, good.size() - 1), 0, "failed to fill whole buffer",
         IoErrorCategory::UnexpectedEof},
        {"one field announced, two sent", be16(1) + good + good, 1, "invalid message length: field is not drained",
         IoErrorCategory::InvalidInput},
        {"two announced, one sent", be16(2) + good, 1, "unexpected EOF", IoErrorCategory::UnexpectedEof},
        {"a name that is not UTF-8", be16(1) + row_field("ab\xff", 0, 0, 23, 4, -1, 1), 0,
         "invalid utf-8 sequence of 1 bytes from index 2", IoErrorCategory::InvalidInput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto desc = parse_as<backend::RowDescription>('T', c.body);
        auto fields = desc.fields();
        backend::RowField f{};
        // Steps past the fields that decode fine, so the next call is the one that must fail.
        for (int i = 0; i < c.fields_before_error; ++i) ASSERT_TRUE(fields.next(f).has_value());
        auto failed = fields.next(f);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message(), c.error);
        EXPECT_EQ(failed.error().category(), c.category);
    }
}

// ---- ParameterDescription ----

// The OIDs read before the walk ended, then "!" and the error text if it failed.
std::string walk_parameters(const std::string& body) {
    // Reads each OID as an unsigned 32-bit value and appends it with a trailing comma, so "23,25,"
    // means two OIDs were read.
    const auto desc = parse_as<backend::ParameterDescription>('t', body);
    auto oids = desc.parameters();
    std::string out;
    std::uint32_t oid = 0;
    for (;;) {
        auto more = oids.next(oid);
        if (!more) return out + "!" + more.error().message();
        if (!*more) return out;
        out += std::to_string(oid) + ",";
    }
}

TEST(ParameterDescription, Oids) {
    const struct {
        std::string body;
        std::string walked;
    } cases[] = {
        {be16(0), ""},
        {be16(2) + be32(23) + be32(25), "23,25,"},
        {be16(1) + be32(-1), "4294967295,"},
        {be16(2) + be32(23) + be32(25) + be32(16), "23,25,!invalid message length: parameters is not drained"},
        {be16(2) + be32(23) + "\0\0"s, "23,!failed to fill whole buffer"},
    };
    // A third OID after a count of two fails as "not drained"; a cut-off second OID fails as a
    // short fixed read after the first one was reported.
    for (const auto& c : cases) EXPECT_EQ(walk_parameters(c.body), c.walked);
}

// ---- SASL mechanism list ----

TEST(SaslMechanisms, ListAndMalformedLists) {
    // The list is the body after code 10: NUL-terminated names closed by an empty name, so "\0"
    // alone is an empty list.
    const struct {
        std::string list;
        std::string walked;
    } cases[] = {
        {"SCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0"s, "SCRAM-SHA-256-PLUS,SCRAM-SHA-256,"},
        {"\0"s, ""},
        {"SCRAM-SHA-256\0"s, "SCRAM-SHA-256,!unexpected EOF"},
        {"SCRAM-SHA-256"s, "!unexpected EOF"},
        {"SCRAM-SHA-256\0\0x"s, "SCRAM-SHA-256,!invalid message length: expected to be at end of iterator for sasl"},
        {"\xe2\x82\0\0"s, "!incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        auto sasl = parse_as<backend::AuthenticationSasl>('R', be32(10) + c.list);
        auto mechanisms = sasl.mechanisms();
        std::string out;
        std::string_view name;
        for (;;) {
            // Names come as views. A missing closing empty name gives unexpected EOF, bytes after
            // it give the end-of-iterator error, and an incomplete UTF-8 name fails before
            // anything is yielded.
            auto more = mechanisms.next(name);
            if (!more) {
                out += "!" + more.error().message();
                break;
            }
            if (!*more) break;
            out += std::string(name) + ",";
        }
        EXPECT_EQ(out, c.walked);
    }
}

// ---- UTF-8 texts ----

TEST(DecodeUtf8Text, NamesTheFirstBadSequence) {
    // An invalid sequence is named by its length and start index: "\xe2\x82x" is a 2-byte prefix
    // broken at index 0. A sequence cut off by the end of the input is reported as incomplete
    // instead.
    const struct {
        std::string bytes;
        std::string error;  // empty: valid
    } cases[] = {
        {"", ""},
        {"plain", ""},
        {"caf\xc3\xa9", ""},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"x\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},  // surrogate
        {"ok\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 2"},
        {"\xc3", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        auto text = decode_utf8_text(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(text.has_value()) << c.bytes;
            // On success the decoded text equals the input bytes unchanged.
            EXPECT_EQ(*text, c.bytes);
        } else {
            ASSERT_FALSE(text.has_value()) << c.bytes;
            EXPECT_EQ(text.error().message(), c.error);
            EXPECT_EQ(text.error().category(), IoErrorCategory::InvalidInput);
        }
    }
}

// ---- batches ----

TEST(BackendMessages, ReadsOneMessageAtATime) {
    // Four correctly framed messages; the 'Q' frame has a valid header, so only its decoding
    // fails.
    BackendMessages batch(
        Bytes::copy_from(msg('2', "") + msg('Q', "") + msg('C', "SELECT 1\0"s) + msg('Z', "I")));
    EXPECT_FALSE(batch.empty());

    // next returns an outer result for errors and an inner optional that is empty at the end, so
    // both levels are checked before the message is read.
    auto first = batch.next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_TRUE(std::holds_alternative<backend::BindComplete>(**first));

    // A message that fails to decode is reported and skipped.
    auto bad = batch.next();
    // The failed frame is still consumed, so the following call yields the CommandComplete.
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "unknown message tag `Q`");

    auto third = batch.next();
    ASSERT_TRUE(third.has_value() && third->has_value());
    EXPECT_EQ(std::get<backend::CommandComplete>(**third).tag.view(), "SELECT 1");
    // bytes() is the unread remainder, here only the final frame.
    EXPECT_EQ(batch.bytes().view(), msg('Z', "I"));

    auto last = batch.next();
    ASSERT_TRUE(last.has_value() && last->has_value());
    EXPECT_EQ(std::get<backend::ReadyForQuery>(**last).status, 'I');

    EXPECT_TRUE(batch.empty());
    // Past the end, next succeeds with no message instead of returning an error.
    auto end = batch.next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());

    // The default batch is empty.
    auto none = BackendMessages().next();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

// Cases: a header cut short, a length that runs past the data, and a length under 4, which cannot
// even cover the length field itself. Each one is reported and leaves the batch empty, so nothing
// after a bad frame is read.
TEST(BackendMessages, MalformedFramingEndsTheBatch) {
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {"Z\0\0"s, "unexpected EOF"},
        {"Z"s + be32(6) + "I", "unexpected EOF"},
        {"Z"s + be32(3) + "I", "invalid message length: header length < 4"},
    };
    for (const auto& c : cases) {
        BackendMessages batch(Bytes::copy_from(c.bytes));
        auto failed = batch.next();
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message(), c.error);
        EXPECT_TRUE(batch.empty());
    }
}

TEST(BackendMessages, MessagesOutliveTheirBatch) {
    backend::CommandComplete done;
    {
        BackendMessages batch(Bytes::copy_from(msg('C', "COPY 3\0"s)));
        auto m = batch.next();
        ASSERT_TRUE(m.has_value() && m->has_value());
        // The message is moved out while the batch still exists, and its tag view is read only
        // after the batch is destroyed.
        done = std::get<backend::CommandComplete>(std::move(**m));
    }
    EXPECT_EQ(done.tag.view(), "COPY 3");
}

}  // namespace
}  // namespace zun::wire
