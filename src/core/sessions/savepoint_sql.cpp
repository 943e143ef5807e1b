/*
 * Builds the SQL for the three savepoint commands around a quoted name.
 */
#include "core/sessions/savepoint_sql.hpp"

namespace zun::core {

std::string quote_identifier(std::string_view name) {
    std::string quoted;
    // Two extra characters for the enclosing quotes; each doubled quote may grow the string
    // further.
    quoted.reserve(name.size() + 2);
    quoted.push_back('"');
    for (const char c : name) {
        // For example, a"b becomes "a""b", so the name cannot close the identifier early.
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::string savepoint_sql(SavepointCommand command, std::string_view name) {
    std::string sql;
    switch (command) {
        case SavepointCommand::Set: sql = "SAVEPOINT "; break;
        case SavepointCommand::Release: sql = "RELEASE SAVEPOINT "; break;
        case SavepointCommand::RollbackTo: sql = "ROLLBACK TO SAVEPOINT "; break;
    }
    sql += quote_identifier(name);
    return sql;
}

}  // namespace zun::core
