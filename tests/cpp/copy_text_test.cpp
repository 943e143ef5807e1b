/*
 * Tests the encoders that write values as COPY text. Each test feeds inputs through one encoder
 * and compares the text it appends. The encoders append to a string the caller passes in rather
 * than return a new one. Cases cover escaping of the separator bytes, quoting of array elements,
 * dates and timestamps, floats in positional notation that read back exactly, UUIDs, and 64- and
 * 128-bit integers at their limits.
 */
#include "core/values/copy_text.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

using namespace std::literals;

// Only backslash, tab, newline and carriage return change. The "\\." and "\\N" cases show that a
// backslash before a dot or an N is doubled like any other backslash, so the input's \. and \N
// come out as \\. and \\N.
TEST(CopyText, EscapeReplacesOnlyTheFourSeparatorBytes) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a\\b", "a\\\\b"},
        {"\t\n\r", "\\t\\n\\r"},
        {"\\.", "\\\\."},
        {"\\N", "\\\\N"},
        {"x\ty\nz", "x\\ty\\nz"},
        // Other control bytes, quotes and non-ASCII text pass as they are.
        {"\x01\x0b\x0c\"'{}", "\x01\x0b\x0c\"'{}"},
        {"h\xc3\xa9llo \xe2\x82\xac", "h\xc3\xa9llo \xe2\x82\xac"},
        {"\0a"sv, "\0a"sv},
    };
    for (const auto& c : cases) {
        // Starting from a non-empty prefix shows that the escape appends after what the string
        // already holds and leaves that part untouched.
        std::string out = "prefix|";
        copy_text_escape(out, c.in);
        EXPECT_EQ(out, "prefix|" + std::string(c.out)) << c.in;
    }
}

TEST(CopyText, EscapeFindsASeparatorAtAnyPlaceOfALongText) {
    // Long texts are scanned several bytes at a time: a separator is found
    // in every place of such a step, behind non-ASCII bytes as well.
    for (const char separator : {'\t', '\n', '\r', '\\'}) {
        // The same mapping from separator to escape as in the table above.
        const std::string escaped = separator == '\t'   ? "\\t"
                                    : separator == '\n' ? "\\n"
                                    : separator == '\r' ? "\\r"
                                                        : "\\\\";
        // The fillers include a byte with its high bit set and a control byte that is not a
        // separator, so neither may be taken for a separator inside a multi-byte step.
        for (const char filler : {'a', '\xe9', '\x0e', '['}) {
            // Every position of the 25-byte text is tried, the last one too, so a separator is
            // placed in each slot of a step and in any tail left over after the steps.
            for (std::size_t at = 0; at < 25; ++at) {
                std::string in(25, filler);
                in[at] = separator;
                // For example, '\n' at position 3 among 'a' fillers expects "aaa", then backslash
                // and 'n', then 21 more 'a's.
                std::string expected = in.substr(0, at) + escaped + in.substr(at + 1);
                std::string out;
                copy_text_escape(out, in);
                EXPECT_EQ(out, expected) << static_cast<int>(separator) << " at " << at;
            }
        }
    }
}

// Every element is wrapped in double quotes, even an empty one or one spelled NULL, so neither can
// be read as a null element. Inside the quotes, only a quote or a backslash gets a backslash put
// before it; a tab stays a raw tab.
TEST(CopyText, ArrayElementsAreQuotedWithQuoteAndBackslashEscaped) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"", R"("")"},
        {"NULL", R"("NULL")"},
        {"a,b{c}", R"("a,b{c}")"},
        {R"(x"y)", R"("x\"y")"},
        {R"(a\b)", R"("a\\b")"},
        {R"("\")", R"("\"\\\"")"},
        {"tab\there", "\"tab\there\""},
    };
    for (const auto& c : cases) {
        std::string out;
        copy_text_array_element(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(CopyText, DatesAndTimestamps) {
    std::string out;
    copy_text_date(out, 2024, 1, 2);
    EXPECT_EQ(out, "2024-01-02");
    out.clear();
    // Year 5 shows that the year is zero-padded to four digits.
    copy_text_date(out, 5, 12, 31);
    EXPECT_EQ(out, "0005-12-31");

    // A zero microsecond leaves the fraction out. Otherwise there are always six digits,
    // untrimmed: 120000 gives ".120000". The UTC flag adds "+00:00" after the fraction.
    const struct {
        int microsecond;
        bool utc;
        std::string_view text;
    } cases[] = {
        {0, false, "2024-01-02T03:04:05"},
        {5, false, "2024-01-02T03:04:05.000005"},
        {999999, false, "2024-01-02T03:04:05.999999"},
        {0, true, "2024-01-02T03:04:05+00:00"},
        {120000, true, "2024-01-02T03:04:05.120000+00:00"},
    };
    for (const auto& c : cases) {
        out.clear();
        copy_text_timestamp(out, 2024, 1, 2, 3, 4, 5, c.microsecond, c.utc);
        EXPECT_EQ(out, c.text);
    }
}

// Floats get the shortest digits that read back to the same value, never in exponent form: 1e20
// prints all 21 digits and 1e-7 prints six zeros after the point. Negative zero keeps its sign,
// and NaN and the infinities are spelled as words.
TEST(CopyText, FloatsAreShortestPositionalDigits) {
    const struct {
        double value;
        std::string_view text;
    } cases[] = {
        {1.0, "1"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"},
        {-0.0, "-0"},
        {0.0, "0"},
        {123456.789, "123456.789"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases) {
        std::string out;
        copy_text_float(out, c.value);
        EXPECT_EQ(out, c.text) << c.value;
    }
}

TEST(CopyText, FloatsReadBackExactly) {
    const double values[] = {
        std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::min(), 1.0 / 3.0, 2.0 / 3.0 * 1e300, 9007199254740993.0, 5e-324,
    };
    for (const double value : values) {
        std::string out;
        copy_text_float(out, value);
        // No exponent appears even at the extremes, so max() prints every one of its integer
        // digits and denorm_min a long run of zeros after the point.
        EXPECT_EQ(out.find_first_of("eE"), std::string::npos) << out;
        // Reading the text back with strtod must give a double equal to the one that was written.
        EXPECT_EQ(std::strtod(out.c_str(), nullptr), value) << out;
    }
}

TEST(CopyText, Uuid) {
    std::array<std::uint8_t, 16> bytes{};
    // Byte i is 0x10 * i + 0x0A, so the bytes run 0a, 1a, … fa. The expected text is lowercase hex
    // grouped 8-4-4-4-12.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x10 * i + 0x0A);
    std::string out;
    copy_text_uuid(out, bytes);
    EXPECT_EQ(out, "0a1a2a3a-4a5a-6a7a-8a9a-aabacadaeafa");
}

TEST(CopyText, Integers) {
    const struct {
        std::int64_t value;
        std::string_view text;
    } small[] = {
        {0, "0"},
        {-1, "-1"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& c : small) {
        std::string out;
        copy_text_int64(out, c.value);
        EXPECT_EQ(out, c.text);
    }
    // All ones, shifted right by one as unsigned, leaves the largest signed 128-bit value, 2^127 -
    // 1.
    const __int128 max128 = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
    const struct {
        __int128 value;
        std::string_view text;
    } large[] = {
        {0, "0"},
        {static_cast<__int128>(1) << 100, "1267650600228229401496703205376"},
        {-(static_cast<__int128>(1) << 64), "-18446744073709551616"},
        {max128, "170141183460469231731687303715884105727"},
        {-max128 - 1, "-170141183460469231731687303715884105728"},
    };
    // The last case is the minimum, whose magnitude is one more than the maximum, the same edge as
    // the int64 minimum above.
    for (const auto& c : large) {
        std::string out;
        copy_text_int128(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

}  // namespace
}  // namespace zun::core
