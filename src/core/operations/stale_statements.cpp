/*
 * Detects the server's refusal of a stale or vanished prepared statement in an error outcome and
 * empties that connection's statement cache. forget_stale_statements passes a result through
 * unchanged, and forget_stale_outside_block also waits for ReadyForQuery to report the block
 * state.
 */
#include "core/operations/stale_statements.hpp"

#include "wire/channel/await_ready.hpp"
#include "wire/errors/statement_refusal.hpp"

namespace zun::core {

bool refuses_stale_statement(const QueryOutcome& outcome) noexcept {
    const auto* failed = outcome.get_if<QueryOutcome::Error>();
    if (failed == nullptr || !failed->error.server_fields) return false;
    const ServerErrorFields& fields = *failed->error.server_fields;
    // A refusal needs both the SQLSTATE and the raising routine, so an error without a routine
    // never counts.
    return fields.source_function && wire::is_statement_refusal(fields.sqlstate, *fields.source_function);
}

QueryOutcome&& forget_stale_statements(const PooledClient& checkout, QueryOutcome&& outcome) noexcept {
    if (checkout && refuses_stale_statement(outcome)) checkout.stmt_cache().clear();
    return std::move(outcome);
}

boost::asio::awaitable<bool> forget_stale_outside_block(const PooledClient& checkout) {
    checkout.stmt_cache().clear();
    const wire::Client& client = checkout.client();
    if (client.is_closed() || !co_await wire::await_ready(client)) co_return false;
    // 'I' is the protocol's idle status; 'T' or 'E' means a transaction block is still open or
    // failed.
    co_return client.ready_status() == 'I';
}

}  // namespace zun::core
