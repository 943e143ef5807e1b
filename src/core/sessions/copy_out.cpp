#include "core/sessions/copy_out.hpp"

#include "common/forced_unwind.hpp"
#include "core/pool/settle_failed_checkout.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sessions/pinned_session.hpp"
#include "wire/channel/await_ready.hpp"
#include "wire/connect/cancel_query.hpp"

#include <utility>

namespace zun::core {

namespace asio = boost::asio;

asio::awaitable<Result<CopyOutStatePtr, DriverError>> start_copy_out_owned(Pool pool, std::string sql) {
    auto checkout = co_await pool.get();
    if (!checkout) co_return pool_driver_error(std::move(checkout).error());
    InterruptArm armed(*checkout);
    auto stream = co_await wire::copy_out(checkout->client(), sql);
    if (!stream) {
        DriverError failed = driver_error_from_client(stream.error());
        if (failed.stream_untrusted) checkout->client().mark_broken();
        co_await settle_failed_checkout(*checkout);
        co_return failed;
    }
    co_return std::make_shared<CopyOutState>(CopyOutSession{
        ConnKeepalive(std::in_place_type<PooledClient>, std::move(*checkout)), std::move(*stream)});
}

asio::awaitable<Result<CopyOutStatePtr, DriverError>> start_copy_out_pinned(SessionSlotPtr slot, std::string sql) {
    auto guard = co_await slot->mutex().lock();
    const std::optional<PooledClient>& checkout = slot->checkout();
    if (!checkout) co_return transaction_finished_error(*slot);
    auto armed = arm_pinned(*slot);
    co_await settle_copy_end_locked(*slot);
    if (armed.given_up()) co_return transaction_finished_error(*slot);
    auto stream = co_await wire::copy_out(checkout->client(), sql);
    if (armed.given_up()) co_return transaction_finished_error(*slot);
    if (!stream) {
        // As for any failed statement on a pin: the status after the
        // refusal is recorded before the lock goes.
        DriverError refused = driver_error_from_client(stream.error());
        (void)co_await wire::await_ready(checkout->client());
        co_return refused;
    }
    // The record exists from here on, so that the commands on the pin that
    // end it find the COPY as long as it is open.
    auto state = std::make_shared<CopyOutState>(
        CopyOutSession{ConnKeepalive(std::in_place_type<PinnedCopyMark>, slot), std::move(*stream)});
    std::get<PinnedCopyMark>(state->session->keepalive).track(state);
    co_return state;
}

namespace {

using NextStep = CopyOutStep;

std::optional<NextStep> take_kept(CopyOutState& state) {
    if (!state.has_kept.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(state.kept_mutex);
    state.has_kept.store(false, std::memory_order_relaxed);
    return std::exchange(state.kept, std::nullopt);
}

void close_kept(CopyOutState& state) {
    std::optional<NextStep> dropped;
    std::lock_guard lock(state.kept_mutex);
    state.closed = true;
    state.has_kept.store(false, std::memory_order_relaxed);
    dropped.swap(state.kept);
}

// A step on a state whose COPY is over, with its lock held.
NextStep step_after_the_end(const CopyOutState& state) {
    if (state.interrupted) return DriverError{std::string(kCopyOutInterrupted), DriverErrorKind::Programming, nullptr};
    // After a commit, rollback or release (or its own end) the stream just
    // ends: the transaction is over.
    if (!state.ended_by) return std::optional<Bytes>();
    std::string_view text;
    switch (*state.ended_by) {
        case CopyEndedBy::finish:
        case CopyEndedBy::release: return std::optional<Bytes>();
        case CopyEndedBy::savepoint_rollback: text = kCopyOutEndedBySavepointRollback; break;
        case CopyEndedBy::savepoint_release: text = kCopyOutEndedBySavepointRelease; break;
        case CopyEndedBy::savepoint_without_block: text = kCopyOutEndedBySavepointWithoutBlock; break;
    }
    return DriverError{std::string(text), DriverErrorKind::Programming, nullptr};
}

// What the stream gave, with the state's lock held. The end or an error
// closes the state: either way the COPY is over for this object. Its end
// leaves the server's status as it was, and an error has waited for the
// status after it.
NextStep step_from(CopyOutState& state, wire::WireResult<std::optional<Bytes>> next) {
    if (next && *next) return std::move(*next);
    settle_keepalive(state.session->keepalive);
    state.session.reset();
    if (!next) return driver_error_from_client(next.error());
    return std::optional<Bytes>();
}

}  // namespace

asio::awaitable<NextStep> copy_out_next(CopyOutStatePtr state) {
    auto guard = co_await state->mutex.lock();
    if (auto kept = take_kept(*state)) co_return std::move(*kept);
    if (!state->session) co_return step_after_the_end(*state);
    auto armed = arm_copy_step(state->session, [&state]() noexcept { state->interrupted = true; });
    auto next = co_await state->session->stream.next();
    // Given up, the session ends with the connection given up (armed).
    if (armed.given_up()) {
        if (!next) co_return driver_error_from_client(next.error());
        co_return std::move(*next);
    }
    co_return step_from(*state, std::move(next));
}

std::optional<NextStep> copy_out_next_now(const CopyOutStatePtr& state) {
    std::optional<AsyncMutexGuard> guard = state->mutex.try_lock();
    if (!guard) return std::nullopt;
    if (auto kept = take_kept(*state)) return kept;
    if (!state->session) return step_after_the_end(*state);
    auto next = state->session->stream.try_next();
    if (!next) return std::nullopt;
    return step_from(*state, std::move(*next));
}

namespace {

// Holds the checkout of a COPY left early until its CancelRequest is over
// (bounded by the request's own limit); the pool takes it back after that.
asio::awaitable<void> stop_copy_out(PooledClient checkout, wire::CancelToken token, wire::TlsConnector tls) {
    (void)co_await wire::cancel_query(std::move(token), std::move(tls));
    (void)checkout;
}

}  // namespace

void end_copy_out(std::optional<CopyOutSession>& session) noexcept {
    if (!session) return;
    auto* owned = std::get_if<PooledClient>(&session->keepalive);
    if (owned == nullptr || !*owned || session->stream.ended() || owned->client().is_closed()) {
        session.reset();
        return;
    }
    PooledClient checkout = std::move(*owned);
    // The stream goes first: the connection reads and drops the rest from
    // now on, so the server, which a full socket would hold in its
    // sending, takes the CancelRequest at once.
    session.reset();
    try {
        std::optional<wire::TlsConnector> tls = checkout.cancel_tls();
        if (!tls) return;
        wire::CancelToken token = *checkout.client().shared_cancel_token();
        shared_runtime().spawn(stop_copy_out(std::move(checkout), std::move(token), std::move(*tls)));
    } catch (...) {
        rethrow_if_forced_unwind();
        // The task could not start: the checkout goes back as it is, once
        // the server has sent the whole COPY.
    }
}

void copy_out_keep(const CopyOutStatePtr& state, CopyOutStep step) {
    std::lock_guard lock(state->kept_mutex);
    if (state->closed) return;
    state->kept.emplace(std::move(step));
    state->has_kept.store(true, std::memory_order_release);
}

asio::awaitable<void> copy_out_close(CopyOutStatePtr state) {
    auto guard = co_await state->mutex.lock();
    close_kept(*state);
    end_copy_out(state->session);
}

bool copy_out_close_now(const CopyOutStatePtr& state) {
    std::optional<AsyncMutexGuard> guard = state->mutex.try_lock();
    if (!guard) return false;
    close_kept(*state);
    end_copy_out(state->session);
    return true;
}

asio::awaitable<LeftOpenCopyEnd> CopyOutState::end_left_open(CopyEndedBy by) {
    auto guard = co_await mutex.lock();
    if (!session) co_return LeftOpenCopyEnd::was_over;
    // A reader that pulled every row has left only the COPY's end unread:
    // the COPY is over, nothing of it is lost, and its stream ends as it
    // would have at the next pull. Anything else is the rest of its rows.
    // The read waits for the COPY's statement as a pull does, and a call
    // given up there cancels it as a pull would.
    auto armed = arm_copy_step(session);
    auto next = co_await session->stream.next();
    if (next && !*next) {
        settle_keepalive(session->keepalive);
        session.reset();
        co_return LeftOpenCopyEnd::was_over;
    }
    ended_by = copy_ended_by(session->keepalive, by);
    // Given up, the session ends with the connection given up (armed).
    if (armed.given_up()) co_return LeftOpenCopyEnd::drained;
    // An error was read with the rest of its answer: the status after it is
    // recorded.
    if (!next) settle_keepalive(session->keepalive);
    session.reset();
    co_return LeftOpenCopyEnd::drained;
}

}  // namespace zun::core
