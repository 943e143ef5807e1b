/*
 * Checks the column and prepared-statement value types. A Column treats a zero table oid or a zero
 * attribute number as absent. A Statement keeps the name, parameter types and columns it was
 * created with. RecordingCloser records each name it is asked to close, so the tests can see when
 * the last copy of a named statement sends its Close, and that dropping the closer first or
 * leaving the name empty makes destruction send nothing.
 */
#include "wire/types/column.hpp"
#include "wire/types/statement.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zun::wire {
namespace {

// Dereferences without checking, so it may only be given oids that from_oid knows. The assertions
// below show 23 and 1043 named int4 and varchar.
PgType builtin(std::uint32_t oid) { return *PgType::from_oid(oid); }

// Only a zero value counts as absent. The last case keeps 4294967295 and -7. The type modifier
// passes through unchanged, including -1 and 0.
TEST(Column, ZeroTableOidAndAttributeNumberAreAbsent) {
    const struct {
        std::uint32_t table_oid;
        std::int16_t column_id;
        std::int32_t type_modifier;
        std::optional<std::uint32_t> want_table;
        std::optional<std::int16_t> want_column;
    } cases[] = {
        {0, 0, -1, std::nullopt, std::nullopt},          // computed from an expression
        {16390, 2, -1, 16390u, std::int16_t{2}},         // read straight from a table
        {16390, 0, 36, 16390u, std::nullopt},
        {0, 3, 0, std::nullopt, std::int16_t{3}},
        {4294967295u, -7, 2147483647, 4294967295u, std::int16_t{-7}},  // system columns are negative
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table_oid);
        const Column column("id", builtin(23), c.table_oid, c.column_id, c.type_modifier);
        EXPECT_EQ(column.name(), "id");
        EXPECT_EQ(column.type().oid(), 23u);
        EXPECT_EQ(column.table_oid(), c.want_table);
        EXPECT_EQ(column.column_id(), c.want_column);
        EXPECT_EQ(column.type_modifier(), c.type_modifier);
    }
}

class RecordingCloser final : public StatementCloser {
public:
    void close_statement(std::string_view name) noexcept override { closed.emplace_back(name); }
    std::vector<std::string> closed;
};

// The closer is handed over as a shared_ptr, yet the use_count check below shows the statement
// does not keep its own strong copy.
Statement named(const std::shared_ptr<RecordingCloser>& closer, std::string name) {
    std::vector<Column> columns;
    columns.emplace_back("n", builtin(20), 0, 0, -1);
    columns.emplace_back("label", builtin(25), 16390, 2, -1);
    return Statement::create(closer, std::move(name), {builtin(23), builtin(1043)}, std::move(columns));
}

TEST(Statement, KeepsWhatItWasGiven) {
    auto closer = std::make_shared<RecordingCloser>();
    const Statement statement = named(closer, "s7");
    EXPECT_EQ(statement.name(), "s7");
    ASSERT_EQ(statement.params().size(), 2u);
    EXPECT_EQ(statement.params()[0].name(), "int4");
    EXPECT_EQ(statement.params()[1].name(), "varchar");
    ASSERT_EQ(statement.columns().size(), 2u);
    EXPECT_EQ(statement.columns()[0].name(), "n");
    EXPECT_EQ(statement.columns()[1].table_oid(), 16390u);
    // A statement does not keep its connection's client alive.
    EXPECT_EQ(closer.use_count(), 1);

    const Statement unnamed = Statement::unnamed({}, {});
    EXPECT_EQ(unnamed.name(), "");
    EXPECT_TRUE(unnamed.params().empty());
    EXPECT_TRUE(unnamed.columns().empty());
}

TEST(Statement, LastCopyClosesANamedStatementOnce) {
    auto closer = std::make_shared<RecordingCloser>();
    std::optional<Statement> first = named(closer, "s12");
    // The copy shares its column storage with the original, as the equal data() pointers show, so
    // the two copies are one statement that is closed once.
    std::optional<Statement> second = *first;
    EXPECT_EQ(second->columns().data(), first->columns().data());

    // Dropping one of two copies records nothing; only the last copy's destruction records s12.
    first.reset();
    EXPECT_TRUE(closer->closed.empty());
    second.reset();
    EXPECT_EQ(closer->closed, std::vector<std::string>{"s12"});
}

TEST(Statement, NothingIsSentWhenTheClientIsGoneOrTheStatementUnnamed) {
    {
        auto closer = std::make_shared<RecordingCloser>();
        std::optional<Statement> statement = named(closer, "s13");
        // The closer is destroyed before the statement, so the statement's Close must find no one
        // to send to.
        closer.reset();
        statement.reset();  // must not reach the destroyed closer
    }
    {
        auto closer = std::make_shared<RecordingCloser>();
        // An empty name marks the unnamed statement, which gets no Close even though its closer is
        // still alive.
        std::optional<Statement> statement = named(closer, "");
        statement.reset();
        EXPECT_TRUE(closer->closed.empty());
    }
    {
        // unnamed() is given no closer at all, so its destruction has nothing to reach.
        std::optional<Statement> statement = Statement::unnamed({builtin(25)}, {});
        statement.reset();
    }
}

}  // namespace
}  // namespace zun::wire
