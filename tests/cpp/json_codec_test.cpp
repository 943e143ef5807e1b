/*
 * Checks the JSON reader by parsing text and rendering the tree back into compact text in which
 * each number carries its kind: u for unsigned, i for signed, d for double. The tables cover how
 * number literals are classified and rounded, key ordering and duplicate keys, escapes, the
 * message and byte offset of each syntax error, and the nesting bound. A last test covers
 * RawJsonText::from_sql, which strips jsonb's version byte but passes json text through unchanged.
 */
#include "core/codecs/json.hpp"

#include "decode_test_support.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

using namespace zun::core::test;

// Folds success and failure into one string, so each case is a single EXPECT_EQ; failures carry an
// "error: " prefix.
std::string parsed(std::string_view text) {
    auto tree = parse_json(text);
    if (!tree) return "error: " + tree.error();
    std::string out;
    render_json(out, *tree);
    return out;
}

// Integers stay unsigned up to 2^64-1 and signed down to -2^63. One step past either limit turns
// them into a double. "-0" is the integer 0, while "-0.0" keeps its sign as a double. A point or
// an exponent always yields a double. Overflow is an error but underflow rounds to zero, and a
// zero mantissa is zero whatever the exponent.
TEST(JsonReader, NumbersKeepTheirForm) {
    const struct {
        std::string_view text;
        std::string expected;
    } cases[] = {
        {"0", "u0"},
        {"18446744073709551615", "u18446744073709551615"},
        {"18446744073709551616", "d1.8446744073709552e+19"},
        {"-1", "i-1"},
        {"-9223372036854775808", "i-9223372036854775808"},
        {"-9223372036854775809", "d-9.223372036854776e+18"},
        {"-0", "i0"},
        {"-0.0", "d-0"},
        {"1.5", "d1.5"},
        {"0.1", "d0.1"},
        {"1E2", "d100"},
        {"2.5e-3", "d0.0025"},
        // Correctly rounded, not accumulated digit by digit.
        {"0.30000000000000004", "d0.30000000000000004"},
        {"123456789012345678901234567890", "d1.2345678901234568e+29"},
        {"4.9e-324", "d5e-324"},
        {"1e-400", "d0"},
        {"-1e-400", "d-0"},
        {"1.7976931348623157e308", "d1.7976931348623157e+308"},
        {"1e400", "error: number out of range at byte 0"},
        {"[1.8e308]", "error: number out of range at byte 1"},
        // Zero whatever its exponent, as PostgreSQL reads it.
        {"0e400", "d0"},
        {"-0.000E+999", "d-0"},
        {R"({"e400": "0e400", "n": [0.0e400, 1e-999]})", R"({"e400":"0e400","n":[d0,d0]})"},
        // Offsets of later failures still count bytes of the text as it came.
        {"[0e400, 1e400]", "error: number out of range at byte 8"},
        {"[0e400, 0e99999999999999999999, x]", "error: expected a JSON value at byte 32"},
        {"0e400 x", "error: trailing characters after the JSON value at byte 6"},
    };
    // The input text is streamed on failure so the failing case is identifiable.
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(JsonReader, ObjectsAreSortedByKeyAndKeepTheLastValue) {
    const struct {
        std::string_view text;
        std::string expected;
    } cases[] = {
        {R"({"b":1,"a":2,"b":3})", R"({"a":u2,"b":u3})"},
        {R"({"é":1,"z":2,"Z":3})", "{\"Z\":u3,\"z\":u2,\"\xC3\xA9\":u1}"},
        {R"({})", "{}"},
        {R"( [ null , true , false , "s" , [ ] , { "k" : [ 1 ] } ] )", R"([null,true,false,"s",[],{"k":[u1]}])"},
        {R"(["\u00e9\n\"\\\/", "\ud83d\ude00", "a\u0000b"])",
         "[\"\xC3\xA9\\n\\\"\\\\/\",\"\xF0\x9F\x98\x80\",\"a\\0b\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

// Offsets are where the problem is detected: "nul" is reported at byte 3, its end. The "1\0 2"
// case shows that input length, not a zero terminator, bounds the text. The tab case fails at byte
// 2, the tab itself.
TEST(JsonReader, MalformedTextsSayWhatAndWhere) {
    const struct {
        std::string_view text;
        std::string expected;
    } cases[] = {
        {"", "expected a JSON value at byte 0"},
        {"   ", "expected a JSON value at byte 3"},
        {"nul", "expected a JSON value at byte 3"},
        {"1 2", "trailing characters after the JSON value at byte 2"},
        {std::string_view("1\0 2", 4), "trailing characters after the JSON value at byte 1"},
        {"[1,]", "expected a JSON value at byte 3"},
        {"[1 2]", "expected ',' or ']' after an array element at byte 3"},
        {"{1:2}", "expected a string key at byte 1"},
        {R"({"a" 2})", "expected ':' after an object key at byte 5"},
        {R"({"a":2 "b":3})", "expected ',' or '}' after an object member at byte 7"},
        {R"("abc)", "unterminated string at byte 4"},
        {"\"a\tb\"", "invalid escape or control character in string at byte 2"},
        {R"("\x")", "invalid escape or control character in string at byte 1"},
        {R"("\u12G4")", "invalid hex digit in \\u escape at byte 1"},
        {R"("\ud83d")", "unpaired surrogate in \\u escape at byte 1"},
        // A lone low surrogate is only found once the whole string is read.
        {R"(["\ude00"])", "unpaired surrogate in \\u escape at byte 9"},
        {R"({"\udc00":1})", "unpaired surrogate in \\u escape at byte 9"},
        {"\"\xFF\"", "invalid UTF-8 in string at byte 1"},
        {"1.", "expected digits after the decimal point at byte 2"},
        {"1e", "expected digits in the exponent at byte 2"},
        {"NaN", "expected a JSON value at byte 0"},
        {"[1] // note", "trailing characters after the JSON value at byte 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), "error: " + c.expected) << c.text;
}

// Exactly kJsonMaxDepth levels parse. One more fails at the first bracket past the limit, which
// the message puts at byte 128.
TEST(JsonReader, NestingDepthIsBounded) {
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_TRUE(parse_json(nested(kJsonMaxDepth, '[', ']')).has_value());
    EXPECT_EQ(parsed(nested(kJsonMaxDepth + 1, '[', ']')), "error: nesting deeper than 128 levels at byte 128");

    std::string objects;
    // Builds kJsonMaxDepth + 1 nested objects of the form {"a":. Each level is five bytes, so the
    // failing offset differs from the array case.
    for (std::size_t i = 0; i <= kJsonMaxDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(kJsonMaxDepth + 1, '}');
    // Only the message prefix is compared, since the offset depends on the key text.
    EXPECT_EQ(parsed(objects).substr(0, 34), "error: nesting deeper than 128 lev");

    // Far deeper than any stack would take if the reader recursed.
    EXPECT_EQ(parsed(nested(1'000'000, '[', ']')), "error: nesting deeper than 128 levels at byte 128");
}

// builtin(114) and builtin(3802) are the json and jsonb types. jsonb text is preceded by a version
// byte that must be 1 and is stripped. json bytes, even a leading 0x01, are kept as they are.
// Invalid UTF-8 is rejected for either type.
TEST(RawJsonText, VersionByteAndUtf8) {
    const auto json = builtin(114);
    const auto jsonb = builtin(3802);
    auto plain = RawJsonText::from_sql(json, "\x01{}");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->text, "\x01{}");  // json has no version byte
    auto binary = RawJsonText::from_sql(jsonb, "\x01[1]");
    ASSERT_TRUE(binary.has_value());
    EXPECT_EQ(binary->text, "[1]");
    // A lead byte 0xC3 with no continuation byte fails at index 1, just after the quote.
    EXPECT_EQ(RawJsonText::from_sql(json, "\"\xC3\"").error(), "invalid utf-8 sequence of 1 bytes from index 1");
    EXPECT_EQ(RawJsonText::from_sql(jsonb, "\x7F{}").error(), "unsupported jsonb version byte 127");
}

}  // namespace
}  // namespace zun::core
