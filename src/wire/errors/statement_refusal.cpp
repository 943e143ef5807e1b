#include "wire/errors/statement_refusal.hpp"

#include "wire/errors/db_error.hpp"

#include <optional>

namespace zun::wire {

namespace {

// feature_not_supported, from the revalidation of a cached plan whose result
// columns changed.
constexpr std::string_view kFeatureNotSupported = "0A000";
constexpr std::string_view kRevalidationRoutine = "RevalidateCachedQuery";
// invalid_sql_statement_name, from the lookup of a prepared statement that
// does not exist.
constexpr std::string_view kNoSuchStatement = "26000";
constexpr std::string_view kStatementLookupRoutine = "FetchPreparedStatement";

bool is_name_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Whether `message` holds `name` as a whole word. The message may be
// translated, quotes included, but the name stays as it is.
bool names(std::string_view message, std::string_view name) noexcept {
    if (name.empty()) return false;
    for (std::size_t at = message.find(name); at != std::string_view::npos; at = message.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        if ((at == 0 || !is_name_char(message[at - 1])) && (end == message.size() || !is_name_char(message[end])))
            return true;
    }
    return false;
}

}  // namespace

bool is_statement_refusal(std::string_view sqlstate, std::string_view routine) noexcept {
    return (sqlstate == kNoSuchStatement && routine == kStatementLookupRoutine) ||
           (sqlstate == kFeatureNotSupported && routine == kRevalidationRoutine);
}

bool refused_at_bind(const Error& error, std::string_view statement_name) noexcept {
    if (!error.refused_bind()) return false;
    const DbError* db = error.db_error();
    if (db == nullptr) return false;
    const std::optional<std::string_view> routine = db->routine();
    const std::string_view sqlstate = db->code().code();
    if (!routine || !is_statement_refusal(sqlstate, *routine)) return false;
    // A function run while the server planned the statement (an IMMUTABLE
    // one folded, a STABLE one estimated) raises the same codes from the
    // same routines for a statement of its own, after what it did already.
    if (const std::optional<std::string_view> where = db->where_(); where && !where->empty()) return false;
    return sqlstate != kNoSuchStatement || names(db->message(), statement_name);
}

}  // namespace zun::wire
