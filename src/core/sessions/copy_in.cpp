#include "core/sessions/copy_in.hpp"

#include "core/pool/settle_failed_checkout.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sessions/pinned_session.hpp"
#include "wire/channel/await_ready.hpp"

#include <algorithm>
#include <exception>
#include <functional>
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
    const CopyInState::GivenUp given_up = state.given_up.load(std::memory_order_relaxed);
    if (!state.ended_by && given_up == CopyInState::GivenUp::outcome_unknown)
        return error_outcome(std::string(kCopyOutcomeUnknown), DriverErrorKind::Connection);
    if (!state.ended_by && given_up == CopyInState::GivenUp::nothing_stored)
        return error_outcome(std::string(kCopyGivenUp), DriverErrorKind::Programming);
    return error_outcome(std::string(copy_finished_text(state.ended_by)), DriverErrorKind::Programming);
}

// With the state's lock held: drops the session of a COPY given up by its
// call (CopyFail), which its later steps then report.
void give_up_session(CopyInState& state) {
    if (!state.session) return;
    state.session.reset();
    state.given_up.store(CopyInState::GivenUp::nothing_stored, std::memory_order_relaxed);
}

// With the state's lock held: a COPY whose awaited write was cancelled once
// part of it had gone is given up before its next step does anything.
void give_up_if_write_cancelled(CopyInState& state) {
    if (state.write_cancelled.load(std::memory_order_acquire)) give_up_session(state);
}

// What the cancel of an awaited write runs once that write has handed
// something over (on the cancelling thread, without blocking): the COPY is
// marked, so that its next step gives it up, and a task gives it up as soon
// as its lock is free, so that a caller who makes no further call does not
// leave it open on the server. A weak handle: a done awaitable the caller
// keeps must not keep the COPY open past its object.
std::function<void()> give_up_on_cancel(const CopyInStatePtr& state) {
    return [weak = std::weak_ptr<CopyInState>(state)] {
        CopyInStatePtr held = weak.lock();
        if (!held) return;
        held->write_cancelled.store(true, std::memory_order_release);
        if (copy_in_give_up_now(held)) return;
        try {
            runtime_here().spawn(copy_in_give_up(std::move(held)));
        } catch (const std::exception&) {
            // The mark alone gives the COPY up at its next step, or with its object.
        }
    };
}

// Arms `cell` (when given) for a write that has just handed its first bytes
// over: false when it was cancelled meanwhile, and the COPY is to be given
// up. Armed before the hand-over, a cancel landing between the two would
// give up a COPY that nothing of the write had reached.
bool arm_write_cell(const std::shared_ptr<CancelCell>& cell, const CopyInStatePtr& state) {
    return !cell || !install_cancel_waker(*cell, give_up_on_cancel(state));
}

// An awaited finish's outcome, kept for a later finish: a row count or an
// error, the only outcomes a finish has.
std::optional<QueryOutcome> copy_of_finish_outcome(const QueryOutcome& outcome) {
    if (const auto* rows = outcome.get_if<QueryOutcome::RowsAffected>()) return QueryOutcome::RowsAffected{*rows};
    const auto* failed = outcome.get_if<QueryOutcome::Error>();
    if (failed == nullptr) return std::nullopt;
    const DriverError& error = failed->error;
    DriverError copy{error.message, error.kind,
                     error.server_fields ? std::make_unique<ServerErrorFields>(*error.server_fields) : nullptr};
    copy.stream_untrusted = error.stream_untrusted;
    copy.raised = error.raised;
    return QueryOutcome::Error{std::move(copy)};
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
                                           Bytes data, std::size_t offset, std::shared_ptr<CancelCell> cell) {
    // Nothing handed over yet: a cancel up to now leaves the COPY open and
    // the write undone; the cell is armed once the first slice has gone.
    bool to_arm = offset == 0 && !data.empty() && cell;
    if (to_arm && cell->is_cancelled()) co_return cancelled_outcome();
    auto armed = arm_copy_step(state->session, [&state]() noexcept {
        state->given_up.store(CopyInState::GivenUp::nothing_stored, std::memory_order_relaxed);
    });
    wire::CopyInSink& sink = state->session->sink;
    wire::WireResult<void> sent;
    const auto cancelled = [&state] { return state->write_cancelled.load(std::memory_order_acquire); };
    while (sent && offset < data.size() && !cancelled()) {
        const std::size_t end = slice_end(data, offset);
        sent = co_await sink.send_chunk(data.slice(offset, end));
        offset = end;
        // Cancelled in between: as the armed cell's waker would have done.
        if (sent && std::exchange(to_arm, false) && !arm_write_cell(cell, state))
            state->write_cancelled.store(true, std::memory_order_release);
    }
    if (sent && !cancelled()) sent = co_await sink.flush();
    // Cancelled once part of the chunk had gone: the COPY is given up here,
    // before any other step can store what went. (The mark may be a late
    // cancel of an earlier write's, whose caller never learnt how far that
    // write got: this caller is told that the COPY is given up.)
    if (cancelled() && !armed.given_up()) {
        give_up_session(*state);
        co_return copy_finished_outcome(*state);
    }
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
    if (!checkout) co_return pool_error(std::move(checkout).error());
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

asio::awaitable<QueryOutcome> copy_in_write(CopyInStatePtr state, Bytes data, std::shared_ptr<CancelCell> cell) {
    auto guard = co_await state->mutex.lock();
    give_up_if_write_cancelled(*state);
    if (!state->session) co_return copy_finished_outcome(*state);
    co_return co_await write_locked(std::move(state), std::move(guard), std::move(data), 0, std::move(cell));
}

CopyInWriteStart copy_in_write_now(CopyInStatePtr state, Bytes data, std::shared_ptr<CancelCell> cell) {
    std::optional<AsyncMutexGuard> guard = state->mutex.try_lock();
    if (!guard) return {std::nullopt, copy_in_write(std::move(state), std::move(data), std::move(cell))};
    give_up_if_write_cancelled(*state);
    if (!state->session) return {copy_finished_outcome(*state), std::nullopt};
    wire::CopyInSink& sink = state->session->sink;
    std::size_t offset = 0;
    while (offset < data.size()) {
        const std::size_t end = slice_end(data, offset);
        if (!sink.try_send_chunk(data.slice(offset, end))) break;
        offset = end;
    }
    const bool started = offset > 0;
    // Nothing can cancel `cell` before the caller has its awaitable, so it
    // is armed in time for whatever was handed over here.
    if (started) (void)arm_write_cell(cell, state);
    if (offset == data.size() && sink.try_flush()) return {QueryOutcome::Nothing{}, std::nullopt, started};
    return {std::nullopt, write_locked(std::move(state), std::move(*guard), std::move(data), offset, std::move(cell)),
            started};
}

bool copy_in_give_up_now(const CopyInStatePtr& state) {
    std::optional<AsyncMutexGuard> guard = state->mutex.try_lock();
    if (!guard) return false;
    give_up_session(*state);
    return true;
}

asio::awaitable<void> copy_in_give_up(CopyInStatePtr state) {
    auto guard = co_await state->mutex.lock();
    give_up_session(*state);
}

namespace {

// A finish on a state whose COPY is over, with its lock held: the outcome
// of an earlier awaited finish whose caller never got it, else the error.
QueryOutcome finish_after_the_end(CopyInState& state) {
    if (state.kept_finish && state.finish_cell && state.finish_cell->is_cancelled()) {
        QueryOutcome kept = std::move(*state.kept_finish);
        state.kept_finish.reset();
        state.finish_cell.reset();
        return kept;
    }
    return copy_finished_outcome(state);
}

QueryOutcome finish_outcome(wire::WireResult<std::uint64_t> rows) {
    if (!rows) return client_error_outcome(std::move(rows).error());
    return QueryOutcome::RowsAffected{*rows};
}

}  // namespace

asio::awaitable<QueryOutcome> copy_in_finish(CopyInStatePtr state, std::shared_ptr<CancelCell> cell,
                                             std::shared_ptr<std::atomic<bool>> commit_sent) {
    auto guard = co_await state->mutex.lock();
    give_up_if_write_cancelled(*state);
    CopyInSessionPtr session = std::move(state->session);
    if (!session) co_return finish_after_the_end(*state);
    const bool commits = copy_commits_at_end(session->keepalive);
    auto armed = arm_copy_step(session, [&state]() noexcept {
        state->given_up.store(state->end_sent_commits ? CopyInState::GivenUp::outcome_unknown
                                                      : CopyInState::GivenUp::nothing_stored,
                              std::memory_order_release);
    });
    // The sink holds no bytes between writes, and the channel has room after
    // each, so the end goes out at once from here: marked before it goes.
    state->end_sent_commits = commits;
    if (commit_sent && commits) commit_sent->store(true, std::memory_order_release);
    auto rows = co_await session->sink.finish();
    // Given up, the session ends with the connection given up (armed).
    if (armed.given_up()) co_return copy_finished_outcome(*state);
    // The answer was read to its ReadyForQuery, a failed one included.
    settle_keepalive(session->keepalive);
    session.reset();
    QueryOutcome outcome = finish_outcome(std::move(rows));
    if (cell) {
        state->kept_finish = copy_of_finish_outcome(outcome);
        state->finish_cell = std::move(cell);
    }
    co_return outcome;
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
