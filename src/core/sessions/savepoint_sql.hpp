#pragma once
// The savepoint commands of a pinned transaction. The name is sent as a
// quoted identifier (every double quote in it doubled), so it is used
// exactly, case included, and no name can add SQL of its own.

#include <string>
#include <string_view>

namespace zun::core {

enum class SavepointCommand { Set, Release, RollbackTo };

std::string quote_identifier(std::string_view name);

// "SAVEPOINT", "RELEASE SAVEPOINT" or "ROLLBACK TO SAVEPOINT", a blank and
// the quoted name.
std::string savepoint_sql(SavepointCommand command, std::string_view name);

}  // namespace zun::core
