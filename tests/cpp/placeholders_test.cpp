#include "wire/protocol/placeholders.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zun::wire {
namespace {

using namespace std::literals;

constexpr auto kLiteral = PlainStringBackslash::Literal;
constexpr auto kEscapes = PlainStringBackslash::Escapes;

TEST(HighestPlaceholder, SkipsWhatHoldsNoPlaceholder) {
    const struct {
        std::string sql;
        std::optional<std::size_t> literal;  // standard_conforming_strings on
        std::optional<std::size_t> escapes;  // off
    } cases[] = {
        {"", 0, 0},
        {"SELECT 1", 0, 0},
        {"SELECT $1", 1, 1},
        {"SELECT $2, $10, $3", 10, 10},
        {"SELECT $1+$2", 2, 2},
        {"SELECT $1::int[]", 1, 1},
        {"SELECT ($3)", 3, 3},
        {"SELECT 12$3", 3, 3},
        {"SELECT $99999999999999999999999", 65536, 65536},
        // Names take '$' and digits after their first character.
        {"SELECT a$1, _b$2, \xc3\xa9$3", 0, 0},
        {"SELECT 1abc$2", 0, 0},
        // String constants, with their doubled quotes and prefixes.
        {"SELECT '$1'", 0, 0},
        {"SELECT 'it''s $1', $2", 2, 2},
        {"SELECT E'\\' $1', $2", 2, 2},
        {"SELECT e'\\\\', $2", 2, 2},
        {"SELECT B'01', X'ff$1', N'$2', $3", 3, 3},
        {"SELECT U&'\\0041 $1', $2", 2, 2},
        {"SELECT U&\"$1\", $2", 2, 2},
        {"SELECT ne'$1', $2", 2, 2},
        // The one place the two readings part: a backslash in a plain string.
        {"SELECT 'a\\', $2", 2, std::nullopt},
        {"SELECT 'it\\'s', $1", std::nullopt, 1},
        {"SELECT '\\'' || $1 || '\\''", 0, 1},
        // Parts of a string constant continued across a line end keep the
        // first part's reading; a part after no line end, or after a block
        // comment, starts a string of its own.
        {"SELECT E'x'\n'\\'', 'a\\', $1 -- '", 1, 0},
        {"SELECT E'x' -- c\r-- d\n\t'\\'', 'a\\', $1 -- '", 1, 0},
        {"SELECT E'x'\r\n'y'\n'\\'', 'a\\', $1 -- '", 1, 0},
        {"SELECT U&'x'\n'\\'', $1 -- '", 0, 0},
        {"SELECT B'1'\n'\\'', $1 -- '", 0, 0},
        {"SELECT E'x' '\\'', 'a\\', $1 -- '", 0, 0},
        {"SELECT E'x'\n/**/'\\'', 'a\\', $1 -- '", 0, 0},
        {"SELECT E'x'\n-- '", 0, 0},
        // Quoted identifiers.
        {"SELECT 1 AS \"$1\", $2", 2, 2},
        {"SELECT 1 AS \"a\"\"$1\", $2", 2, 2},
        // Dollar quotes, bare and tagged; a '$' that starts neither.
        {"SELECT $$ $1 $$, $2", 2, 2},
        {"SELECT $q$ $1 $$ $2 $q$, $3", 3, 3},
        {"SELECT $_1$ $1 $_1$", 0, 0},
        {"SELECT $a + $1", 1, 1},
        {"SELECT 1$$ $1 $$", 0, 0},
        // Comments: to the end of the line, and nested blocks.
        {"SELECT $1 -- $2\n, $3", 3, 3},
        {"SELECT $1 -- $2", 1, 1},
        {"SELECT $1 /* $2 /* $3 */ $4 */ + $5", 5, 5},
        {"SELECT $1 +-- $2\n1", 1, 1},
        // Texts that end inside a construct.
        {"SELECT '$1", std::nullopt, std::nullopt},
        {"SELECT \"$1", std::nullopt, std::nullopt},
        {"SELECT $$ $1", std::nullopt, std::nullopt},
        {"SELECT $1 /* $2 /* */", std::nullopt, std::nullopt},
        {"SELECT E'\\'", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(highest_placeholder(c.sql, kLiteral), c.literal);
        EXPECT_EQ(highest_placeholder(c.sql, kEscapes), c.escapes);
    }
}

TEST(RefuseValuesBeyondPlaceholders, OnlyMoreValuesThanEitherReadingShows) {
    const struct {
        std::string sql;
        std::size_t given;
        std::optional<std::string> refusal;
    } cases[] = {
        {"SELECT 1", 0, std::nullopt},
        {"SELECT 1", 1, "expected 0 parameters but got 1"},
        {"SELECT $1", 1, std::nullopt},
        {"SELECT $1", 2, "expected 1 parameters but got 2"},
        // Fewer values are the server's to refuse: a placeholder in the text
        // may belong to a body, such as a PREPARE's.
        {"PREPARE p(int) AS SELECT $1", 0, std::nullopt},
        {"SELECT $3", 1, std::nullopt},
        // The larger count of the two readings of a backslash.
        {"SELECT '\\'' || $1 || '\\''", 1, std::nullopt},
        {"SELECT '\\'' || $1 || '\\''", 2, "expected 1 parameters but got 2"},
        {"SELECT 'it\\'s', $1", 2, "expected 1 parameters but got 2"},
        {"SELECT 'a\\', $2", 3, "expected 2 parameters but got 3"},
        {"SELECT E'x'\n'\\'', 'a\\', $1 -- '", 1, std::nullopt},
        // A text neither reading gets through: the server refuses it.
        {"SELECT '$1", 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql + " with " + std::to_string(c.given));
        auto checked = refuse_values_beyond_placeholders(c.sql, c.given);
        if (!c.refusal) {
            EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind(), ErrorKind::Parameters);
        EXPECT_EQ(checked.error().to_string(), *c.refusal);
    }
}

}  // namespace
}  // namespace zun::wire
