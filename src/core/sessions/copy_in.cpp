#include "core/sessions/copy_in.hpp"

#include "core/pool/settle_failed_checkout.hpp"
#include "core/sessions/pinned_session.hpp"
#include "wire/channel/await_ready.hpp"

#include <algorithm>
#include <utility>

namespace zun::core {

namespace asio = boost::asio;

namespace {

std::string_view copy_finished_text(std::optional<CopyEndedBy> ended_by) {
    if (!ended_by) return kCopyFinished;
    switch (*ended_by) {
        case CopyEndedBy::finish: return kCopyEndedByFinish;
        case CopyEndedBy::release: return kCopyEndedByRelease;
        case CopyEndedBy::savepoint_rollback: return kCopyEndedBySavepointRollback;
        case CopyEndedBy::savepoint_release: return kCopyEndedBySavepointRelease;
        case CopyEndedBy::savepoint_without_block: return kCopyEndedBySavepointWithoutBlock;
    }
    return kCopyFinished;
}

// With the state's lock held.
QueryOutcome copy_finished_outcome(const CopyInState& state) {
    return error_outcome(std::string(copy_finished_text(state.ended_by)), DriverErrorKind::Programming);
}

CopyInStatePtr new_state(ConnKeepalive keepalive, wire::CopyInSink sink) {
    auto session = std::make_unique<CopyInSession>(CopyInSession{std::move(keepalive), std::move(sink)});
    return std::make_shared<CopyInState>(box_copy_in_session(std::move(session)));
}

std::size_t slice_end(const Bytes& data, std::size_t offset) {
    return std::min(data.size(), offset + kCopyInSliceBytes);
}

// The slices of `data` from `offset` on, then the flush, with the state's
// lock held (by `guard`, to the end) and its session present.
asio::awaitable<QueryOutcome> write_locked(CopyInStatePtr state, [[maybe_unused]] AsyncMutexGuard guard,
                                           Bytes data, std::size_t offset) {
    auto armed = arm_copy_step(state->session);
    wire::CopyInSink& sink = state->session->sink;
    wire::WireResult<void> sent;
    while (sent && offset < data.size()) {
        const std::size_t end = slice_end(data, offset);
        sent = co_await sink.send_chunk(data.slice(offset, end));
        offset = end;
    }
    if (sent) sent = co_await sink.flush();
    if (sent) co_return QueryOutcome::Nothing{};
    // A broken COPY cannot go on: the session goes, and with it the COPY
    // (given up, with the connection given up: armed).
    QueryOutcome failed = client_error_outcome(std::move(sent).error());
    if (!armed.given_up()) state->session.reset();
    co_return failed;
}

}  // namespace

asio::awaitable<QueryOutcome> start_copy_in_owned(Pool pool, std::string sql, std::shared_ptr<CancelCell> cell) {
    auto checkout = co_await pool.get();
    if (!checkout) {
        DriverError failed{"pool error: " + checkout.error().to_string(), DriverErrorKind::Connection, nullptr};
        failed.raised = carried_foreign_exception(checkout.error());
        co_return QueryOutcome::Error{std::move(failed)};
    }
    // Cancelled while it waited for the checkout: no COPY is started (its
    // table's lock would be taken for nothing), and the connection goes
    // back untouched.
    if (cell && give_up_on_cancel(*cell, checkout->give_up_ticket())) co_return cancelled_outcome();
    InterruptArm armed(*checkout);
    auto sink = co_await wire::copy_in(checkout->client(), sql);
    if (!sink) {
        QueryOutcome refused = judge_connection(checkout->client(), client_error_outcome(std::move(sink).error()));
        co_await settle_failed_checkout(*checkout);
        co_return refused;
    }
    co_return QueryOutcome::CopyIn{
        new_state(ConnKeepalive(std::in_place_type<PooledClient>, std::move(*checkout)), std::move(*sink))};
}

asio::awaitable<QueryOutcome> start_copy_in_pinned(SessionSlotPtr slot, std::string sql) {
    auto guard = co_await slot->mutex().lock();
    const std::optional<PooledClient>& checkout = slot->checkout();
    if (!checkout) co_return transaction_finished_outcome(*slot);
    auto armed = arm_pinned(*slot);
    co_await settle_copy_end_locked(*slot);
    if (armed.given_up()) co_return transaction_finished_outcome(*slot);
    auto sink = co_await wire::copy_in(checkout->client(), sql);
    if (armed.given_up()) co_return transaction_finished_outcome(*slot);
    if (!sink) {
        // As for any failed statement on a pin: the status after the
        // refusal is recorded before the lock goes.
        QueryOutcome refused = client_error_outcome(std::move(sink).error());
        (void)co_await wire::await_ready(checkout->client());
        co_return refused;
    }
    // The record exists from here on, whatever becomes of the outcome, so
    // that the commands on the pin that end it find the COPY as long as it
    // is open.
    CopyInStatePtr state = new_state(ConnKeepalive(std::in_place_type<PinnedCopyMark>, slot), std::move(*sink));
    std::get<PinnedCopyMark>(state->session->keepalive).track(state);
    co_return QueryOutcome::CopyIn{std::move(state)};
}

asio::awaitable<QueryOutcome> copy_in_write(CopyInStatePtr state, Bytes data) {
    auto guard = co_await state->mutex.lock();
    if (!state->session) co_return copy_finished_outcome(*state);
    co_return co_await write_locked(std::move(state), std::move(guard), std::move(data), 0);
}

CopyInWriteStart copy_in_write_now(CopyInStatePtr state, Bytes data) {
    std::optional<AsyncMutexGuard> guard = state->mutex.try_lock();
    if (!guard) return {std::nullopt, copy_in_write(std::move(state), std::move(data))};
    if (!state->session) return {copy_finished_outcome(*state), std::nullopt};
    wire::CopyInSink& sink = state->session->sink;
    std::size_t offset = 0;
    while (offset < data.size()) {
        const std::size_t end = slice_end(data, offset);
        if (!sink.try_send_chunk(data.slice(offset, end))) break;
        offset = end;
    }
    if (offset == data.size() && sink.try_flush()) return {QueryOutcome::Nothing{}, std::nullopt};
    const bool started = offset > 0;
    return {std::nullopt, write_locked(std::move(state), std::move(*guard), std::move(data), offset), started};
}

asio::awaitable<QueryOutcome> copy_in_finish(CopyInStatePtr state) {
    auto guard = co_await state->mutex.lock();
    CopyInSessionPtr session = std::move(state->session);
    if (!session) co_return copy_finished_outcome(*state);
    auto armed = arm_copy_step(session);
    auto rows = co_await session->sink.finish();
    // Given up, the session ends with the connection given up (armed).
    if (armed.given_up()) co_return copy_finished_outcome(*state);
    // The answer was read to its ReadyForQuery, a failed one included.
    settle_keepalive(session->keepalive);
    session.reset();
    if (!rows) co_return client_error_outcome(std::move(rows).error());
    co_return QueryOutcome::RowsAffected{*rows};
}

asio::awaitable<void> copy_in_abort(CopyInStatePtr state) {
    auto guard = co_await state->mutex.lock();
    CopyInSessionPtr session = std::move(state->session);
}

bool copy_in_abort_now(const CopyInStatePtr& state) {
    std::optional<AsyncMutexGuard> guard = state->mutex.try_lock();
    if (!guard) return false;
    CopyInSessionPtr session = std::move(state->session);
    return true;
}

asio::awaitable<LeftOpenCopyEnd> CopyInState::end_left_open(CopyEndedBy by) {
    auto guard = co_await mutex.lock();
    if (!session) co_return LeftOpenCopyEnd::was_over;
    ended_by = copy_ended_by(session->keepalive, by);
    session.reset();
    co_return LeftOpenCopyEnd::aborted;
}

}  // namespace zun::core
