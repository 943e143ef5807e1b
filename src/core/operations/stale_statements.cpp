#include "core/operations/stale_statements.hpp"

#include "wire/channel/await_ready.hpp"

#include <string_view>

namespace zun::core {

namespace {

// feature_not_supported, with the text the server gives a plan whose result
// columns changed (the code alone covers many unrelated refusals).
constexpr std::string_view kFeatureNotSupported = "0A000";
constexpr std::string_view kResultTypeChanged = "cached plan must not change result type";
// invalid_sql_statement_name: the named statement does not exist.
constexpr std::string_view kNoSuchStatement = "26000";

}  // namespace

bool refuses_stale_statement(const QueryOutcome& outcome) noexcept {
    const auto* failed = outcome.get_if<QueryOutcome::Error>();
    if (failed == nullptr || !failed->error.server_fields) return false;
    const ServerErrorFields& fields = *failed->error.server_fields;
    if (fields.sqlstate == kNoSuchStatement) return true;
    return fields.sqlstate == kFeatureNotSupported && fields.message_primary == kResultTypeChanged;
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
