#include "wire/errors/sql_state.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace zun::wire {
namespace {

TEST(SqlState, KnownTableIsCompleteAndSearchable) {
    ASSERT_EQ(SqlState::known_count, 260u);
    EXPECT_EQ(SqlState::known_code(0), "00000");
    EXPECT_EQ(SqlState::known_code(SqlState::known_count - 1), "XX002");
    // Every entry must be found again by its own text; a fault in the sorted
    // index would send some codes to the other-code path or to a wrong entry.
    for (std::size_t i = 0; i < SqlState::known_count; ++i) {
        const std::string_view code = SqlState::known_code(i);
        const SqlState state = SqlState::from_text(code);
        ASSERT_TRUE(state.is_known()) << code;
        EXPECT_EQ(state.known_index(), i) << code;
        EXPECT_EQ(state.code(), code);
    }
}

TEST(SqlState, FromTextLookups) {
    const struct {
        std::string_view text;
        bool known;
        std::string_view class_code;
    } cases[] = {
        {"42P01", true, "42"},   // undefined table
        {"42703", true, "42"},   // undefined column
        {"23505", true, "23"},
        {"08006", true, "08"},
        {"28P01", true, "28"},
        {"57P05", true, "57"},
        {"2203G", true, "22"},
        {"00000", true, "00"},
        {"XX002", true, "XX"},
        {"ZZ999", false, "ZZ"},
        {"42p01", false, "42"},  // lookups are case-sensitive
        {"42P011", false, "42"},
        {"42P0", false, "42"},
        {"4", false, "4"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        const SqlState state = SqlState::from_text(c.text);
        EXPECT_EQ(state.is_known(), c.known) << c.text;
        EXPECT_EQ(state.code(), c.text);
        EXPECT_EQ(state.class_code(), c.class_code) << c.text;
    }
}

TEST(SqlState, EqualityFollowsTheCode) {
    // Codes read from separate texts, as two ErrorResponses would give them.
    const std::string first = "x23505 ZZ999";
    const std::string second = "23505ZZ999";
    EXPECT_EQ(SqlState::from_text(std::string_view(first).substr(1, 5)),
              SqlState::from_text(std::string_view(second).substr(0, 5)));
    EXPECT_FALSE(SqlState::from_text("23505") == SqlState::from_text("23503"));
    EXPECT_EQ(SqlState::from_text(std::string_view(first).substr(7)),
              SqlState::from_text(std::string_view(second).substr(5)));
    EXPECT_FALSE(SqlState::from_text("ZZ999") == SqlState::from_text("ZZ998"));
    EXPECT_TRUE(SqlState::from_text("42P01") == "42P01");
    EXPECT_TRUE(SqlState::from_text("ZZ999") == "ZZ999");
}

}  // namespace
}  // namespace zun::wire
