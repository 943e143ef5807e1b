/*
 * Runs statements on a pinned slot's checkout while holding the slot's lock. Each entry point
 * locks the slot and returns the finished outcome for an empty slot. It then arms the pin, so that
 * an interrupted call gives the pin up, and waits for an earlier COPY's answer to settle before
 * running its statement. A call given up during the statement returns without touching the
 * checkout again. A failure goes through settled while the lock is still held, so status reads
 * afterwards see the block's new state.
 */
#include "core/sessions/pinned_statements.hpp"

#include "core/operations/stale_statements.hpp"
#include "core/sessions/pinned_session.hpp"
#include "core/operations/query.hpp"
#include "wire/channel/await_ready.hpp"
#include "wire/channel/simple_query.hpp"

#include <utility>

namespace zun::core {

namespace asio = boost::asio;

namespace {

// A failed statement gives up on its answer at the error, and the
// connection task discards the rest, its ReadyForQuery included, possibly
// only later. Inside a block the server's status changes with that
// ReadyForQuery ('E'), and the pin's status and release read it: before
// the lock goes, wait until it has been recorded. Only failures pay this
// extra round trip.
asio::awaitable<QueryOutcome> settled(const PooledClient& checkout, QueryOutcome outcome) {
    judge_connection(checkout.client(), forget_stale_statements(checkout, std::move(outcome)));
    // Only an error on a connection that is still open waits for ReadyForQuery, since a closed
    // connection has nothing left to read. The wait's own result is dropped, so the statement's
    // outcome is what comes back.
    if (outcome.is_error() && !checkout.client().is_closed()) (void)co_await wire::await_ready(checkout.client());
    co_return outcome;
}

}  // namespace

asio::awaitable<QueryOutcome> pinned_query(PinnedStatementContext context, std::string_view sql,
                                           std::span<const ParamValue> params) {
    auto guard = co_await context.slot->mutex().lock();
    const std::optional<PooledClient>& checkout = context.slot->checkout();
    // The slot is read only after the lock is held, so a finish that empties it either happened
    // before this check or waits behind the whole exchange.
    if (!checkout) co_return transaction_finished_outcome(*context.slot);
    // Armed before the settle wait, so a Ctrl-C during that wait also gives the pin up.
    auto armed = arm_pinned(*context.slot);
    co_await settle_copy_end_locked(*context.slot);
    // Given up while waiting for the COPY's answer, nothing has been sent, and the pin reports the
    // interrupted error.
    if (armed.given_up()) co_return transaction_finished_outcome(*context.slot);
    QueryOutcome outcome;
    // With prepared statements on, the statement runs on the whole checkout through the context's
    // gate and prepared_max. Otherwise it goes unprepared on the client alone.
    if (context.prepared_statements)
        outcome = co_await query_prepared_on(*checkout, *context.gate, context.prepared_max, sql, params);
    else
        outcome = co_await query_unprepared_on(checkout->client(), sql, params);
    // Given up while the statement ran, the slot is interrupted and its checkout is to be
    // discarded, so the outcome is returned as it stands, without settling.
    if (armed.given_up()) co_return outcome;
    co_return co_await settled(*checkout, std::move(outcome));
}

asio::awaitable<QueryOutcome> pinned_execute(PinnedStatementContext context, std::string_view sql,
                                             std::span<const ParamValue> params) {
    auto guard = co_await context.slot->mutex().lock();
    const std::optional<PooledClient>& checkout = context.slot->checkout();
    if (!checkout) co_return transaction_finished_outcome(*context.slot);
    auto armed = arm_pinned(*context.slot);
    co_await settle_copy_end_locked(*context.slot);
    if (armed.given_up()) co_return transaction_finished_outcome(*context.slot);
    QueryOutcome outcome;
    if (context.prepared_statements)
        outcome = co_await execute_prepared_on(*checkout, *context.gate, context.prepared_max, sql, params);
    else
        outcome = co_await execute_unprepared_on(checkout->client(), sql, params);
    if (armed.given_up()) co_return outcome;
    co_return co_await settled(*checkout, std::move(outcome));
}

// The string and vector live in this coroutine's frame, so the borrowed views passed on to
// pinned_query outlive its awaitable.
asio::awaitable<QueryOutcome> pinned_query_owned(PinnedStatementContext context, std::string sql,
                                                 std::vector<ParamValue> params) {
    co_return co_await pinned_query(std::move(context), sql, params);
}

asio::awaitable<QueryOutcome> pinned_execute_owned(PinnedStatementContext context, std::string sql,
                                                   std::vector<ParamValue> params) {
    co_return co_await pinned_execute(std::move(context), sql, params);
}

asio::awaitable<QueryOutcome> pinned_batch_execute(SessionSlotPtr slot, std::string sql) {
    auto guard = co_await slot->mutex().lock();
    const std::optional<PooledClient>& checkout = slot->checkout();
    if (!checkout) co_return transaction_finished_outcome(*slot);
    auto armed = arm_pinned(*slot);
    co_await settle_copy_end_locked(*slot);
    if (armed.given_up()) co_return transaction_finished_outcome(*slot);
    auto done = co_await checkout->client().batch_execute(sql);
    // Given up mid-batch, the result no longer matters: the pin is interrupted and later calls get
    // the interrupted error.
    if (armed.given_up()) co_return QueryOutcome::Nothing{};
    if (!done) co_return co_await settled(*checkout, client_error_outcome(std::move(done).error()));
    co_return QueryOutcome::Nothing{};
}

asio::awaitable<QueryOutcome> exec_on_pinned(SessionSlotPtr slot, std::string command) {
    // The lock is held in this frame until exec_on_locked_pin finishes, and command lives here as
    // well, as that function requires.
    auto guard = co_await slot->mutex().lock();
    co_return co_await exec_on_locked_pin(*slot, command);
}

asio::awaitable<QueryOutcome> exec_on_locked_pin(SessionSlot& slot, std::string_view command) {
    const std::optional<PooledClient>& checkout = slot.checkout();
    if (!checkout) co_return transaction_finished_outcome(slot);
    auto armed = arm_pinned(slot);
    co_await settle_copy_end_locked(slot);
    if (armed.given_up()) co_return transaction_finished_outcome(slot);
    auto done = co_await checkout->client().simple_query(command);
    if (armed.given_up()) co_return QueryOutcome::Nothing{};
    if (!done) co_return co_await settled(*checkout, client_error_outcome(std::move(done).error()));
    co_return QueryOutcome::Nothing{};
}

}  // namespace zun::core
