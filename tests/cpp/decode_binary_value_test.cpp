/*
 * Tests decode_binary_value and decode_row_column against binary values built with the support
 * helpers. Most tests are tables of Case rows: an oid, raw bytes, and the decode_text result,
 * which is either the render() text or "error: " followed by the message. check_cases resolves
 * each oid with builtin and tags failures with the type name. Later tests build catalog types with
 * PgType::create to check dispatch by type kind, by type name and the no-decoder fallback. The
 * last test checks NULL handling and the column context added to a failure.
 */
#include "core/codecs/decode_binary_value.hpp"
#include "core/codecs/numeric.hpp"
#include "core/values/decode_row_column.hpp"

#include "decode_test_support.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

using namespace zun::core::test;
using wire::PgType;
using wire::PgTypeKind;

// One row per decode attempt. The oid must be one that PgType::from_oid knows, since builtin
// dereferences the lookup without checking.
struct Case {
    std::uint32_t oid;
    std::string raw;
    std::string expected;  // render() of the value, or "error: " and the message
};

void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const PgType type = builtin(c.oid);
        // The type name and oid in the failure output pick out the failing row, since rows in one
        // table repeat oids.
        EXPECT_EQ(decode_text(type, c.raw), c.expected) << type.name() << " (oid " << c.oid << ")";
    }
}

// In these rows a short buffer reports "failed to fill whole buffer" and a long one "invalid
// buffer size", except bool, which reports the size error either way. Any nonzero bool byte reads
// as true. A high char byte comes back as its two-byte UTF-8 form, and a uuid renders as 32
// lowercase hex digits without dashes, while 15 bytes fail with a length error.
TEST(DecodeBinaryValue, FixedWidthScalars) {
    check_cases({
        {16, bytes({1}), "true"},
        {16, bytes({0}), "false"},
        {16, bytes({2}), "true"},
        {16, "", "error: cannot decode bool: invalid buffer size"},
        {16, bytes({1, 0}), "error: cannot decode bool: invalid buffer size"},
        {18, "a", "text \"a\""},
        {18, bytes({0xE9}), "text \"\xC3\xA9\""},
        {18, "", "error: cannot decode char: failed to fill whole buffer"},
        {18, "ab", "error: cannot decode char: invalid buffer size"},
        {21, i16(-2), "int -2"},
        {21, bytes({1, 2, 3}), "error: cannot decode int2: invalid buffer size"},
        {21, bytes({1}), "error: cannot decode int2: failed to fill whole buffer"},
        {23, i32(-2147483647 - 1), "int -2147483648"},
        {23, bytes({1, 2, 3}), "error: cannot decode int4: failed to fill whole buffer"},
        {23, i64(1), "error: cannot decode int4: invalid buffer size"},
        {20, i64(INT64_MIN), "int -9223372036854775808"},
        {20, i32(1), "error: cannot decode int8: failed to fill whole buffer"},
        {700, u32(0x3FC00000), "float 1.5"},
        {700, u32(0x7F800000), "float inf"},
        {700, i16(0), "error: cannot decode float4: failed to fill whole buffer"},
        {701, be<std::uint64_t>(0x3FB999999999999AULL), "float 0.1"},
        {701, be<std::uint64_t>(0x7FF8000000000000ULL), "float nan"},
        {701, u32(0) + u32(0) + "x", "error: cannot decode float8: invalid buffer size"},
        {2950, std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x23\x45\x67\x89\xab\xcd\xef", 16),
         "uuid 123456789abcdef00123456789abcdef"},
        {2950, std::string(15, '\0'), "error: cannot decode uuid: invalid message length: uuid size mismatch"},
    });
}

// These types decode as unsigned 32-bit values widened into Int, so 4294967295 stays positive.
// Their size errors name the type and both byte counts.
TEST(DecodeBinaryValue, ObjectIdentifiersAreZeroExtendedIntegers) {
    check_cases({
        {26, u32(4294967295u), "int 4294967295"},
        {2205, u32(1259), "int 1259"},
        {4191, u32(100), "int 100"},
        {26, bytes({0, 0, 1}), "error: cannot decode oid: invalid buffer size for oid: expected 4 bytes, got 3"},
        {2206, i64(0), "error: cannot decode regtype: invalid buffer size for regtype: expected 4 bytes, got 8"},
    });
}

// Text-like types require valid UTF-8, and the error gives the index of the offending byte.
// Trailing padding spaces are kept, bytea renders as hex, and oid 2278 yields empty text whatever
// bytes arrive. The xml error lacks the "cannot decode" prefix that the other types carry.
TEST(DecodeBinaryValue, TextTypes) {
    check_cases({
        {25, "h\xC3\xA9llo", "text \"h\xC3\xA9llo\""},
        {25, "", "text \"\""},
        {19, "pg_class", "text \"pg_class\""},
        {1042, "ab  ", "text \"ab  \""},
        {1043, "a\xFF", "error: cannot decode varchar: invalid utf-8 sequence of 1 bytes from index 1"},
        {25, "ab\xC3", "error: cannot decode text: incomplete utf-8 byte sequence from index 2"},
        {705, "lit", "text \"lit\""},
        {142, "<a/>", "text \"<a/>\""},
        {142, "<\xC0/>", "error: xml is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
        {17, "", "bytes "},
        {17, bytes({0, 0xFF}), "bytes 00ff"},
        {2278, "anything", "text \"\""},
    });
}

// These identifier types come back as text of their unsigned numbers. The tid row renders
// (block,offset) from a 4-byte and a 2-byte part. The pg_lsn row renders two 32-bit halves as
// uppercase hex without leading zeros, joined by a slash: 0x16 and 0x2A give 16/2A.
TEST(DecodeBinaryValue, ServerIdentifiersAsText) {
    check_cases({
        {28, u32(7), "text \"7\""},
        {29, u32(4294967295u), "text \"4294967295\""},
        {28, bytes({0, 7}), "error: xid: expected 4 bytes, got 2"},
        {29, "", "error: cid: expected 4 bytes, got 0"},
        {5069, be<std::uint64_t>(18446744073709551615ULL), "text \"18446744073709551615\""},
        {5069, u32(7), "error: xid8: expected 8 bytes, got 4"},
        {27, u32(0) + be<std::uint16_t>(1), "text \"(0,1)\""},
        {27, u32(4294967295u) + be<std::uint16_t>(65535), "text \"(4294967295,65535)\""},
        {27, u32(0), "error: tid: expected 6 bytes, got 4"},
        {3220, u32(0x16) + u32(0xB374D848), "text \"16/B374D848\""},
        {3220, u32(0x16) + u32(0x2A), "text \"16/2A\""},
        {3220, u32(0) + u32(0), "text \"0/0\""},
        {3220, u32(1), "error: pg_lsn: expected 8 bytes, got 4"},
    });
}

// Each value is a family byte, a netmask bit count, a third byte and an address length, then the
// address bytes. In these rows the mask is left out only when it equals the full address width and
// the third byte is 0. The IPv6 text compresses a zero run, and mapped and compatible addresses
// get a dotted IPv4 tail. The family must match the address length, and the mask may not exceed
// the family's width.
TEST(DecodeBinaryValue, NetworkAddressesAsText) {
    const std::string v6_loopback = std::string(15, '\0') + "\x01";
    const std::string v6_mapped = std::string(10, '\0') + bytes({0xFF, 0xFF, 1, 2, 3, 4});
    const std::string v6_compat = std::string(12, '\0') + bytes({1, 2, 3, 4});
    const std::string v6_doc = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1});
    // Two zero runs of equal length; the expected text compresses only the first.
    const std::string v6_two_runs = bytes({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4});
    // A single zero group is written as 0, not compressed to ::.
    const std::string v6_single_zero = bytes({0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7});
    // Hardware addresses of 6 or 8 bytes render as lowercase colon-separated hex; any other length
    // fails.
    check_cases({
        {869, bytes({2, 32, 0, 4, 192, 168, 0, 1}), "text \"192.168.0.1\""},
        {869, bytes({2, 8, 0, 4, 10, 0, 0, 0}), "text \"10.0.0.0/8\""},
        {650, bytes({2, 32, 1, 4, 10, 0, 0, 0}), "text \"10.0.0.0/32\""},
        {869, bytes({2, 24, 0, 4, 10, 0, 0, 1, 99}), "text \"10.0.0.1/24\""},  // trailing byte ignored
        {869, bytes({3, 128, 0, 16}) + v6_loopback, "text \"::1\""},
        {869, bytes({3, 128, 0, 16}) + v6_mapped, "text \"::ffff:1.2.3.4\""},
        {869, bytes({3, 128, 0, 16}) + v6_compat, "text \"::1.2.3.4\""},
        {650, bytes({3, 64, 1, 16}) + v6_doc, "text \"2001:db8::1:0:0:1/64\""},
        {869, bytes({3, 128, 0, 16}) + v6_two_runs, "text \"1::2:0:0:3:4\""},
        {869, bytes({3, 128, 0, 16}) + v6_single_zero, "text \"1:0:2:3:4:5:6:7\""},
        {869, bytes({3, 0, 1, 16}) + std::string(16, '\0'), "text \"::/0\""},
        {869, bytes({2, 32, 0}), "error: inet too short: 3 bytes"},
        {869, bytes({2, 32, 0, 4, 1, 2, 3}), "error: inet: address length 4 exceeds the 3 bytes available"},
        {869, bytes({2, 32, 0, 16}) + v6_loopback, "error: inet: unknown family 2 with 16 address bytes"},
        {650, bytes({7, 0, 0, 0}), "error: inet: unknown family 7 with 0 address bytes"},
        {869, bytes({2, 33, 0, 4, 1, 2, 3, 4}), "error: inet: netmask /33 is wider than the 32-bit address family"},
        {869, bytes({3, 129, 0, 16}) + v6_loopback,
         "error: inet: netmask /129 is wider than the 128-bit address family"},
        {829, bytes({0x08, 0x00, 0x2B, 0x01, 0x02, 0x03}), "text \"08:00:2b:01:02:03\""},
        {774, bytes({0x08, 0x00, 0x2B, 0xFF, 0xFE, 0x01, 0x02, 0x03}), "text \"08:00:2b:ff:fe:01:02:03\""},
        {829, std::string(7, 'a'), "error: macaddr: expected 6 or 8 bytes, got 7"},
        {774, "", "error: macaddr: expected 6 or 8 bytes, got 0"},
    });
}

// A bit string is a signed 32-bit bit count followed by bits packed from the high bit down. The
// text has exactly that many digits, so 3 bits from 0xA0 give 101, and bytes beyond the needed
// count are ignored. Nine bits need two bytes, so a single byte fails and the error names both
// counts.
TEST(DecodeBinaryValue, BitStringsAsText) {
    check_cases({
        {1560, i32(3) + bytes({0xA0}), "text \"101\""},
        {1562, i32(0), "text \"\""},
        {1562, i32(10) + bytes({0xFF, 0x40, 0x99}), "text \"1111111101\""},  // extra byte ignored
        {1562, i32(16) + bytes({0x80, 0x01}), "text \"1000000000000001\""},
        {1562, bytes({0, 0, 1}), "error: varbit too short: 3 bytes"},
        {1560, i32(-1), "error: varbit: negative bit length -1"},
        {1562, i32(9) + bytes({0xFF}), "error: varbit: 9 bits need 2 bytes, got 1"},
    });
}

TEST(DecodeBinaryValue, TsvectorAsText) {
    // Builds one lexeme in wire form: NUL-terminated text, a 16-bit position count, then the raw
    // 16-bit position words.
    const auto lexeme = [](std::string_view text, std::vector<std::uint16_t> positions) {
        std::string out(text);
        out.push_back('\0');
        out += i16(static_cast<std::int16_t>(positions.size()));
        for (const auto p : positions) out += be(p);
        return out;
    };
    // The expected texts show the low bits of each word as the position and the top two bits as a
    // weight letter: 0xC001 gives 1A, 0x8002 gives 2B, 0x4003 gives 3C, and a word with no top
    // bits gives a bare number. Lexemes are single-quoted, with inner quotes doubled. A negative
    // lexeme count decodes as empty, like zero, and leaves the trailing bytes unread.
    check_cases({
        {3614, i32(1) + lexeme("it's", {0xC001, 3}), "text \"'it''s':1A,3\""},
        {3614, i32(2) + lexeme("a", {}) + lexeme("b", {0x8002, 0x4003}), "text \"'a' 'b':2B,3C\""},
        {3614, i32(0), "text \"\""},
        {3614, i32(-5) + "junk", "text \"\""},
        {3614, i32(1) + lexeme("a", {}) + "ignored", "text \"'a'\""},
        {3614, bytes({0, 0, 1}), "error: cannot decode tsvector: tsvector too short"},
        {3614, i32(1) + "abc", "error: cannot decode tsvector: tsvector: unterminated lexeme"},
        {3614, i32(1) + std::string("a\xFF\0", 3) + i16(0),
         "error: cannot decode tsvector: tsvector: lexeme not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
        {3614, i32(1) + std::string("a\0", 2) + bytes({0}), "error: cannot decode tsvector: tsvector: truncated npos"},
        {3614, i32(1) + std::string("a\0", 2) + i16(-1),
         "error: cannot decode tsvector: tsvector: negative position count -1"},
        {3614, i32(1) + std::string("a\0", 2) + i16(2) + i16(1),
         "error: cannot decode tsvector: tsvector: truncated positions"},
    });
}

// A numeric is four 16-bit header words followed by base-10000 digit words; particular sign words
// mark NaN and the infinities. json is parsed, so the duplicate key keeps its last value and the
// render marks unsigned integers with u. jsonb must start with version byte 1 and passes on the
// rest as unparsed text, still UTF-8 checked, with error indexes counted from after the version
// byte.
TEST(DecodeBinaryValue, NumericJsonAndJsonb) {
    check_cases({
        // 1.50: one digit word 1 at weight 0, then 5000; dscale 2.
        {1700, i16(2) + i16(0) + i16(0) + i16(2) + i16(1) + i16(5000), "numeric 1.50"},
        {1700, i16(0) + i16(0) + be<std::uint16_t>(0xC000) + i16(0), "numeric NaN"},
        {1700, i16(0) + i16(0) + be<std::uint16_t>(0xF000) + i16(0), "numeric -Infinity"},
        {1700, i16(0), "error: cannot decode numeric: numeric header truncated"},
        {114, R"({"b":1,"a":2,"b":3})", "json {\"a\":u2,\"b\":u3}"},
        {114, "[1,", "error: cannot decode json: expected a JSON value at byte 3"},
        {3802, "\x01{\"b\": 1, \"a\": [true]}", "jsonb \"{\\\"b\\\": 1, \\\"a\\\": [true]}\""},
        {3802, "\x01", "jsonb \"\""},
        {3802, "", "error: cannot decode jsonb: empty jsonb value"},
        {3802, "\x02{}", "error: cannot decode jsonb: unsupported jsonb version byte 2"},
        {3802, "\x01\"\xFF\"", "error: cannot decode jsonb: invalid utf-8 sequence of 1 bytes from index 1"},
    });
}

// Catalog types decode by kind. An enum decodes as its label text and a domain as its base type,
// even through two levels. An array decodes each element with the element type, and a range
// decodes its bounds with its subtype. A composite has no decoder here.
TEST(DecodeBinaryValue, DispatchesByKindForCatalogTypes) {
    const PgType int4 = builtin(23);
    const PgType mood = PgType::create("mood", 50001, PgTypeKind::enumeration({"sad", "ok"}), "public");
    const PgType positive = PgType::create("positive", 50002, PgTypeKind::domain(int4), "public");
    const PgType small_positive = PgType::create("small_positive", 50003, PgTypeKind::domain(positive), "public");
    const PgType mood_array = PgType::create("_mood", 50004, PgTypeKind::array(mood), "public");
    const PgType positive_array = PgType::create("_positive", 50005, PgTypeKind::array(positive), "public");
    const PgType pair = PgType::create("pair", 50006, PgTypeKind::composite({{"a", int4}}), "public");
    const PgType pair_array = PgType::create("_pair", 50007, PgTypeKind::array(pair), "public");
    const PgType int4_span = PgType::create("int4span", 50008, PgTypeKind::range(int4), "public");

    // Builds a one-dimensional array: header words 1, 0, the element oid, the element count and 1,
    // then each element as a length-prefixed field.
    const auto array_of = [](std::uint32_t element_oid, std::vector<std::string> elements) {
        std::string out = i32(1) + i32(0) + u32(element_oid) + i32(static_cast<std::int32_t>(elements.size())) + i32(1);
        for (const auto& e : elements) out += field(e);
        return out;
    };

    const struct {
        // A reference, since every row points at one of the named locals above, which outlive the
        // table.
        const PgType& type;
        std::string raw;
        std::string expected;
    } cases[] = {
        {mood, "ok", "text \"ok\""},
        {mood, "\xFE", "error: enum label is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {positive, i32(5), "int 5"},
        {small_positive, i32(7), "int 7"},
        {small_positive, i16(7), "error: cannot decode int4: failed to fill whole buffer"},
        {mood_array, array_of(50001, {"sad", "ok"}), "[text \"sad\", text \"ok\"]"},
        {positive_array, array_of(50002, {i32(1), i32(2)}), "[int 1, int 2]"},
        {pair, i32(1), "error: no decoder for Postgres type pair (oid 50006)"},
        // An element's own failure passes up without the array's prefix.
        {pair_array, array_of(50006, {i32(1)}), "error: no decoder for Postgres type pair (oid 50006)"},
        {int4_span, bytes({0x02}) + field(i32(1)) + field(i32(5)), "range [int 1,int 5)"},
    };
    // The range row is one leading byte followed by two length-prefixed bounds, rendered as [int
    // 1,int 5).
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.type, c.raw), c.expected) << c.type.name();
}

// Types with an unlisted oid are matched by name. A type named tsvector uses the built-in layout,
// citext is UTF-8-checked text, and the ltree family needs a leading version byte 1, which is
// dropped from the text. Unmatched names, and built-in types without a decoder, fail with a
// message naming the type and oid.
TEST(DecodeBinaryValue, TypesFoundByNameAndFallbacks) {
    // Every custom type shares oid 60000 and schema ext, so only the name and kind can steer
    // dispatch.
    const auto custom = [](std::string name, PgTypeKind kind = PgTypeKind::simple()) {
        return PgType::create(std::move(name), 60000, std::move(kind), "ext");
    };
    const struct {
        PgType type;
        std::string raw;
        std::string expected;
    } cases[] = {
        {custom("tsvector"), i32(1) + std::string("x\0", 2) + i16(0), "text \"'x'\""},
        {custom("citext"), "MiXed", "text \"MiXed\""},
        {custom("citext"), "\xFF", "error: cannot decode citext: invalid utf-8 sequence of 1 bytes from index 0"},
        {custom("ltree"), "\x01" "a.b.c", "text \"a.b.c\""},
        {custom("ltree"), "\x02" "a.b", "error: cannot decode ltree: ltree version 1 only supported"},
        {custom("lquery"), "", "error: cannot decode lquery: lquery version 1 only supported"},
        {custom("ltxtquery"), "\x01" "a & b", "text \"a & b\""},
        {custom("hstore"), "x", "error: no decoder for Postgres type hstore (oid 60000)"},
        {builtin(600), std::string(16, '\0'), "error: no decoder for Postgres type point (oid 600)"},
        {builtin(790), i64(100), "error: no decoder for Postgres type money (oid 790)"},
        {builtin(2249), "", "error: no decoder for Postgres type record (oid 2249)"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.type, c.raw), c.expected) << c.type.name();
}

// decode_row_column turns an absent field into a null value. On failure it wraps the decoder's
// message with the column name, index, type name and oid, and it also keeps the index and oid as
// separate error fields.
TEST(DecodeRowColumn, NullFieldsAndColumnContextOnFailure) {
    const PgType int4 = builtin(23);
    auto null_value = decode_row_column("n", 0, int4, std::nullopt);
    ASSERT_TRUE(null_value.has_value());
    EXPECT_TRUE(null_value->is_null());

    auto value = decode_row_column("n", 0, int4, i32(42));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(render(*value), "int 42");

    const PgType pair = PgType::create("pair", 50006, PgTypeKind::composite({}), "public");
    // A composite with no members still has no decoder, so any bytes fail. The odd column name
    // shows that the quote and newline are escaped in the message.
    auto failed = decode_row_column("we\"ird\n", 3, pair, std::string_view("x"));
    ASSERT_TRUE(failed.has_error());
    EXPECT_EQ(failed.error().column_index, 3u);
    EXPECT_EQ(failed.error().type_oid, 50006u);
    EXPECT_EQ(failed.error().to_string(),
              "error decoding column \"we\\\"ird\\n\" (index 3, type pair, oid 50006): "
              "no decoder for Postgres type pair (oid 50006)");
}

}  // namespace
}  // namespace zun::core
