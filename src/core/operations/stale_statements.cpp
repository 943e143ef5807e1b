#include "core/operations/stale_statements.hpp"

#include "wire/channel/await_ready.hpp"
#include "wire/errors/db_error.hpp"
#include "wire/errors/sql_state.hpp"

#include <optional>
#include <string_view>

namespace zun::core {

namespace {

// feature_not_supported, raised by the server's revalidation of a cached
// plan whose result columns changed (the code alone covers many unrelated
// refusals).
constexpr std::string_view kFeatureNotSupported = "0A000";
constexpr std::string_view kRevalidationRoutine = "RevalidateCachedQuery";
// invalid_sql_statement_name, raised by the server's lookup of a prepared
// statement that does not exist.
constexpr std::string_view kNoSuchStatement = "26000";
constexpr std::string_view kStatementLookupRoutine = "FetchPreparedStatement";

bool is_stale_refusal(std::string_view sqlstate, std::string_view routine) noexcept {
    return (sqlstate == kNoSuchStatement && routine == kStatementLookupRoutine) ||
           (sqlstate == kFeatureNotSupported && routine == kRevalidationRoutine);
}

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

bool refuses_stale_statement(const QueryOutcome& outcome) noexcept {
    const auto* failed = outcome.get_if<QueryOutcome::Error>();
    if (failed == nullptr || !failed->error.server_fields) return false;
    const ServerErrorFields& fields = *failed->error.server_fields;
    return fields.source_function && is_stale_refusal(fields.sqlstate, *fields.source_function);
}

bool refused_as_stale(const wire::Error& error, std::string_view statement_name) noexcept {
    if (!error.refused_bind()) return false;
    const wire::DbError* db = error.db_error();
    if (db == nullptr) return false;
    const std::optional<std::string_view> routine = db->routine();
    const std::string_view sqlstate = db->code().code();
    if (!routine || !is_stale_refusal(sqlstate, *routine)) return false;
    return sqlstate != kNoSuchStatement || names(db->message(), statement_name);
}

QueryOutcome&& forget_stale_statements(const PooledClient& checkout, QueryOutcome&& outcome) noexcept {
    if (checkout && refuses_stale_statement(outcome)) checkout.stmt_cache().clear();
    return std::move(outcome);
}

boost::asio::awaitable<bool> forget_stale_outside_block(const PooledClient& checkout) {
    checkout.stmt_cache().clear();
    const wire::Client& client = checkout.client();
    if (client.is_closed() || !co_await wire::await_ready(client)) co_return false;
    co_return client.ready_status() == 'I';
}

}  // namespace zun::core
