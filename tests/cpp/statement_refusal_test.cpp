#include "wire/errors/statement_refusal.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zun::wire {
namespace {

// The server's refusal, at the Bind, of the statement "s7" as stale, with
// the context `where` when there is one.
Error stale_refusal(std::optional<std::string_view> where) {
    std::string body;
    const auto field = [&body](char type, std::string_view value) {
        body.push_back(type);
        body.append(value);
        body.push_back('\0');
    };
    field('S', "ERROR");
    field('C', "0A000");
    field('M', "cached plan must not change result type");
    if (where) field('W', *where);
    field('R', "RevalidateCachedQuery");
    body.push_back('\0');
    Error error = Error::db(body);
    error.mark_refused_bind();
    return error;
}

struct ContextCase {
    std::string_view name;
    std::optional<std::string_view> where;
    std::size_t param_count;
    bool own;
};

// The server's own line for a Bind's values, in whichever language: one
// line, then each value NULL or quoted with its quotes doubled, a value cut
// short ending in "..." inside its quotes.
const ContextCase kContexts[] = {
    {"no_context", std::nullopt, 1, true},
    {"empty_context", "", 0, true},
    {"one_value", "unnamed portal with parameters: $1 = '1'", 1, true},
    {"translated_words", "unbenanntes Portal mit Parametern: $1 = '1', $2 = NULL", 2, true},
    {"values_with_quotes_breaks_and_list_words",
     "unnamed portal with parameters: $1 = 'it''s\nnew'', $2 = ''', $2 = NULL", 2, true},
    {"values_cut_short", "unnamed portal with parameters: $1 = 'it''...', $2 = '123...'", 2, true},
    {"ten_values",
     "unnamed portal with parameters: $1 = '1', $2 = '2', $3 = '3', $4 = '4', $5 = '5', $6 = '6', $7 = '7', "
     "$8 = '8', $9 = '9', $10 = '10'",
     10, true},
    // A function that ran while the server planned the statement.
    {"function_lines_before_the_values",
     "SQL statement \"EXECUTE p\"\nPL/pgSQL function f() line 1 at EXECUTE\nunnamed portal with parameters: $1 = '1'",
     1, false},
    {"function_lines_alone", "SQL statement \"EXECUTE p\"\nPL/pgSQL function f() line 1 at EXECUTE", 1, false},
    {"function_line_naming_a_parameter", "SQL statement \"SELECT $1 = '1'\"", 1, false},
    // A list that is not the one of this Bind.
    {"fewer_values_than_sent", "unnamed portal with parameters: $1 = '1'", 2, false},
    {"more_values_than_sent", "unnamed portal with parameters: $1 = '1', $2 = '2'", 1, false},
    {"values_without_parameters", "unnamed portal with parameters: $1 = '1'", 0, false},
    {"numbers_out_of_order", "unnamed portal with parameters: $1 = '1', $3 = '2'", 2, false},
    {"value_not_closed", "unnamed portal with parameters: $1 = 'it''s", 1, false},
    {"value_unquoted", "unnamed portal with parameters: $1 = 1", 1, false},
    {"text_after_the_list", "unnamed portal with parameters: $1 = '1'\nPL/pgSQL function f() line 1", 1, false},
};

class BindContext : public testing::TestWithParam<ContextCase> {};

TEST_P(BindContext, OwnRefusalWhenTheContextIsOnlyTheBindsValues) {
    const ContextCase& c = GetParam();
    EXPECT_EQ(refused_at_bind(stale_refusal(c.where), "s7", c.param_count), c.own);
}

INSTANTIATE_TEST_SUITE_P(StatementRefusal, BindContext, testing::ValuesIn(kContexts),
                         [](const testing::TestParamInfo<ContextCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zun::wire
