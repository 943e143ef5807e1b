/*
 * Checks the text forms of values produced by core codecs. Floats are written positionally and
 * shortest, never with an exponent. UUIDs are accepted in several spellings with exact error
 * messages. JSON is written compactly with ordered keys and escaping. Small helpers run each
 * append function into a fresh string, so every expectation compares whole outputs.
 */
#include "core/codecs/float_text.hpp"
#include "core/codecs/json_value.hpp"
#include "core/codecs/uuid_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

std::string float_text(double v) {
    std::string out;
    append_float_text(out, v);
    return out;
}

TEST(ValueTextForms, FloatsArePositionalAndShortest) {
    const struct {
        double value;
        std::string_view text;
    } cases[] = {
        {1.0, "1"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {123.456, "123.456"},
        {-0.0, "-0"},
        {0.0, "0"},
        {9007199254740993.0, "9007199254740992"},
        {1.2345e-5, "0.000012345"},
        {NAN, "NaN"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    // Streaming c.value names the input on failure.
    for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.value;

    // The extremes keep every digit and read back exactly.
    for (const double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::min(), 1.0 / 3.0}) {
        const std::string text = float_text(v);
        EXPECT_EQ(text.find('e'), std::string::npos) << text;
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(back, v) << text;
    }
    // The largest double, about 1.8e308, has 309 integer digits when written out in full without
    // an exponent.
    EXPECT_EQ(float_text(std::numeric_limits<double>::max()).size(), 309u);
}

// Four spellings of one UUID: bare hex, hyphenated upper case, braced, and with the urn:uuid:
// prefix. Output is always hyphenated lower case.
TEST(ValueTextForms, UuidForms) {
    const UuidBytes expected = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    for (const std::string_view text : {
             std::string_view("123456789abcdef00123456789abcdef"),
             std::string_view("12345678-9ABC-DEF0-0123-456789ABCDEF"),
             std::string_view("{12345678-9abc-def0-0123-456789abcdef}"),
             std::string_view("urn:uuid:12345678-9abc-def0-0123-456789abcdef"),
         }) {
        const auto parsed = parse_uuid(text);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, expected) << text;
    }
    std::string text;
    append_uuid_text(text, expected);
    EXPECT_EQ(text, "12345678-9abc-def0-0123-456789abcdef");

    const struct {
        std::string_view text;
        std::string_view message;
    } bad[] = {
        {"", "invalid length: found 0"},
        {"123456789abcdef0123456789abcdef", "invalid length: found 31"},
        {"g23456789abcdef00123456789abcdef", "invalid character: found `g` at 1"},
        {"12345678-9abc-déf0-0123-456789abcdef", "invalid character: found `é` at 16"},
        {" 12345678-9abc-def0-0123-456789abcdef", "invalid character: found ` ` at 1"},
        {"12345678-9abc", "invalid group count: expected 5, found 2"},
        {"123456789-abc-def0-0123-456789abcdef", "invalid group length in group 1: expected 8, found 9"},
        {"12345678-9abc-def0-0123-456789abcde", "invalid group length in group 5: expected 12, found 11"},
        {"{12345678-9abc-def0-0123-456789abcdef", "invalid character: found `{` at 1"},
    };
    // Positions in the messages count characters from 1. The first "g" is at 1, and "é" follows 15
    // ASCII characters, so it is at 16. An unmatched opening brace is reported as a bad character,
    // not as a length error.
    for (const auto& c : bad) {
        const auto parsed = parse_uuid(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error().message, c.message) << c.text;
    }
}

// Wraps any value in a JsonValue by brace initialization, to keep the tables short.
JsonValue j(auto v) { return JsonValue{v}; }

std::string json_text(const JsonValue& value) {
    std::string out;
    append_json_compact(out, value);
    return out;
}

TEST(ValueTextForms, CompactJson) {
    JsonValue::Object object;
    object.emplace("b", j(std::int64_t{1}));
    object.emplace("a", j(JsonValue::Array{}));
    object.emplace("\xc3\xa9", j(JsonValue::Object{}));  // é sorts after every ASCII key
    object.emplace("B", j(false));
    // Keys come out in byte order: "B" (0x42) sorts before lower-case "a" and "b", and the
    // multibyte key sorts last.
    EXPECT_EQ(json_text(JsonValue{object}), R"({"B":false,"a":[],"b":1,"é":{}})");

    const struct {
        JsonValue value;
        std::string_view text;
    } cases[] = {
        {JsonValue{}, "null"},
        {j(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {j(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {j(1.0), "1.0"},
        {j(-0.0), "-0.0"},
        {j(0.5), "0.5"},
        {j(1e300), "1e+300"},
        {j(NAN), "null"},
        {j(std::string("q\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9")), R"("q\"\\/\b\f\n\r\t\u0001\u001f)" "\x7f\xc3\xa9\""},
        {j(JsonValue::Array{JsonValue{}, j(true), j(JsonValue::Array{j(std::string())})}), R"([null,true,[""]])"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_text(c.value), c.text);
}

}  // namespace
}  // namespace zun::core
