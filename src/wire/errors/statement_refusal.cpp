#include "wire/errors/statement_refusal.hpp"

#include "wire/errors/db_error.hpp"

#include <array>
#include <charconv>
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

// Reads `text` at `at`.
bool read_text(std::string_view where, std::size_t& at, std::string_view text) noexcept {
    if (at > where.size() || !where.substr(at).starts_with(text)) return false;
    at += text.size();
    return true;
}

// Reads `$<number> = ` at `at`, after ", " unless it is the first.
bool read_parameter_name(std::string_view where, std::size_t& at, std::size_t number) noexcept {
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    return (number == 1 || read_text(where, at, ", ")) && read_text(where, at, "$") &&
           read_text(where, at, std::string_view(digits.data(), written)) && read_text(where, at, " = ");
}

// Reads one value of the list at `at`: NULL, or the value's text in single
// quotes, each quote inside it doubled (a text cut short ends in "..."
// inside the quotes). The text may hold anything, line breaks included.
bool read_parameter_value(std::string_view where, std::size_t& at) noexcept {
    if (read_text(where, at, "NULL")) return true;
    if (at >= where.size() || where[at] != '\'') return false;
    for (++at; at < where.size(); ++at) {
        if (where[at] != '\'') continue;
        if (at + 1 < where.size() && where[at + 1] == '\'') {
            ++at;
            continue;
        }
        ++at;
        return true;
    }
    return false;
}

// Whether `where` is the one line that the server adds at a Bind when it is
// set to show parameters in errors (log_parameter_max_length_on_error not
// 0): its words, which may be translated, then the list of the Bind's values,
// `$1 = '1', $2 = NULL`, and nothing else. A refusal raised inside a function
// has the function's lines before it.
bool is_bind_parameters_line(std::string_view where, std::size_t param_count) noexcept {
    if (param_count == 0) return false;
    std::size_t at = where.find("$1 = ");
    if (at == std::string_view::npos || where.substr(0, at).find('\n') != std::string_view::npos) return false;
    for (std::size_t number = 1; number <= param_count; ++number) {
        if (!read_parameter_name(where, at, number) || !read_parameter_value(where, at)) return false;
    }
    return at == where.size();
}

}  // namespace

bool is_statement_refusal(std::string_view sqlstate, std::string_view routine) noexcept {
    return (sqlstate == kNoSuchStatement && routine == kStatementLookupRoutine) ||
           (sqlstate == kFeatureNotSupported && routine == kRevalidationRoutine);
}

bool refused_at_bind(const Error& error, std::string_view statement_name, std::size_t param_count) noexcept {
    if (!error.refused_bind()) return false;
    const DbError* db = error.db_error();
    if (db == nullptr) return false;
    const std::optional<std::string_view> routine = db->routine();
    const std::string_view sqlstate = db->code().code();
    if (!routine || !is_statement_refusal(sqlstate, *routine)) return false;
    // A function run while the server planned the statement (an IMMUTABLE
    // one folded, a STABLE one estimated) raises the same codes from the
    // same routines for a statement of its own, after what it did already;
    // its lines are then in the context.
    if (const std::optional<std::string_view> where = db->where_();
        where && !where->empty() && !is_bind_parameters_line(*where, param_count))
        return false;
    return sqlstate != kNoSuchStatement || names(db->message(), statement_name);
}

}  // namespace zun::wire
