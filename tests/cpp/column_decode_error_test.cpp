/*
 * Checks the text of a column decode error: the column name in double quotes with escapes, then
 * the index, type name and oid in decimal, then the cause. format_column_decode_error and
 * to_string must give the same text.
 */
#include "core/values/column_decode_error.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

struct DecodeCase {
    const char* name;
    std::string column_name;
    std::string expected_quoted;
};

class ColumnDecodeErrorText : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ColumnDecodeErrorText, QuotesTheNameAndKeepsTheOrder) {
    const DecodeCase& c = GetParam();
    // Field order is name, index, type name, oid, then cause.
    const ColumnDecodeError error{c.column_name, 2, "int4", 23, "invalid buffer size"};
    const std::string expected = "error decoding column " + c.expected_quoted +
                                 " (index 2, type int4, oid 23): invalid buffer size";
    EXPECT_EQ(format_column_decode_error(error), expected);
    EXPECT_EQ(error.to_string(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ColumnDecodeErrorText,
    ::testing::Values(DecodeCase{"Plain", "id", "\"id\""},
                      DecodeCase{"Empty", "", "\"\""},
                      DecodeCase{"DoubleQuote", "a\"b", "\"a\\\"b\""},
                      DecodeCase{"Backslash", "a\\b", "\"a\\\\b\""},
                      DecodeCase{"LineFeedAndTab", "a\nb\tc", "\"a\\nb\\tc\""},
                      DecodeCase{"OtherControl", std::string("a\x01z"), "\"a\\u{1}z\""},
                      DecodeCase{"NonAsciiKept", "pr\xC3\xA9nom", "\"pr\xC3\xA9nom\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ColumnDecodeErrorNumbers, LargeIndexAndOidInDecimal) {
    // 4294967295 is printed as unsigned decimal.
    const ColumnDecodeError error{"c", 1234567, "my_type", 4294967295u, "bad"};
    EXPECT_EQ(error.to_string(),
              "error decoding column \"c\" (index 1234567, type my_type, oid 4294967295): bad");
}

}  // namespace
}  // namespace zun::core
