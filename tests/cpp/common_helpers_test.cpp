/*
 * Table-driven checks of the shared helpers. debug_quote must render any byte string as a
 * double-quoted literal. The UTF-8 helpers must agree on validity, and the lossy form must put one
 * substitute in place of each rejected piece. parse_unsigned must accept only an optional single
 * '+' and decimal digits within the target type's range. os_error_text must append the errno
 * number to the system message.
 */
#include "common/decimal.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

namespace zun {
namespace {

TEST(DebugQuote, EscapesLikeALiteral) {
    const struct { std::string_view in; std::string_view out; } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string_view("x\0y", 3), R"("x\0y")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x7f", R"("\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},          // C1 control NEL
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"'single'", R"("'single'")"},
        {"bad\xff", R"("bad\x{ff}")"},
    };
    // Streaming c.out names the failing row by its expected literal, since the inputs themselves
    // may not print readably.
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.out;
}

TEST(Utf8, StrictAndLossy) {
    // The lossy column holds one fixed three-byte substitute per rejected piece: two for the
    // overlong pair, three for the surrogate, one for the truncated prefix and four for the value
    // above the Unicode range. A rejected byte before a valid one never swallows it, as the 'x'
    // and 'z' rows show.
    const struct { std::string_view in; bool valid; std::string_view lossy; } cases[] = {
        {"ascii", true, "ascii"},
        {"\xc3\xa9\xf0\x9f\x98\x80", true, "\xc3\xa9\xf0\x9f\x98\x80"},
        {"a\xffz", false, "a\xef\xbf\xbdz"},
        {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},           // overlong
        {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xe2\x82", false, "\xef\xbf\xbd"},                         // truncated: one bad sequence
        {"\xe2\x82x", false, "\xef\xbf\xbdx"},
        {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.lossy;
        EXPECT_EQ(utf8_strict(c.in).has_value(), c.valid);
        EXPECT_EQ(utf8_lossy(c.in), c.lossy);
    }
}

// Leading zeros and one '+' are accepted, while blanks, a bare or doubled sign, '-', exponents,
// hex prefixes and a value one past the type maximum are refused.
TEST(ParseUnsigned, AcceptsOnlyPlainDigits) {
    EXPECT_EQ(parse_unsigned<std::uint32_t>("0"), 0u);
    EXPECT_EQ(parse_unsigned<std::uint32_t>("+12"), 12u);
    EXPECT_EQ(parse_unsigned<std::uint32_t>("007"), 7u);
    EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    for (std::string_view bad : {"", "+", "-1", " 1", "1 ", "++1", "4294967296", "1e3", "0x1"})
        EXPECT_FALSE(parse_unsigned<std::uint32_t>(bad).has_value()) << '"' << bad << '"';
    EXPECT_FALSE(parse_unsigned<std::uint64_t>("18446744073709551616").has_value());
}

TEST(OsErrorText, AppendsTheNumber) {
    // The expected text assumes the platform's value of 111 for ECONNREFUSED and its usual message
    // wording.
    EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace zun
