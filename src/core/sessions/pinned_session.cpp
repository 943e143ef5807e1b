#include "core/sessions/pinned_session.hpp"

#include "core/outcomes/error_chain.hpp"
#include "core/pool/settle_failed_checkout.hpp"
#include "core/sessions/end_open_copies.hpp"
#include "wire/channel/await_ready.hpp"
#include "wire/channel/simple_command_tag.hpp"
#include "wire/channel/simple_query.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace zun::core {

namespace asio = boost::asio;

DriverError transaction_finished_error(const SessionSlot& slot) {
    if (slot.commit_given_up())
        return DriverError{std::string(kCommitOutcomeUnknown), DriverErrorKind::Connection, nullptr};
    if (slot.interrupted())
        return DriverError{std::string(kTransactionInterrupted), DriverErrorKind::Connection, nullptr};
    return DriverError{std::string(kTransactionFinished), DriverErrorKind::Programming, nullptr};
}

QueryOutcome transaction_finished_outcome(const SessionSlot& slot) {
    DriverError error = transaction_finished_error(slot);
    return error_outcome(std::move(error.message), error.kind);
}

asio::awaitable<Result<SessionSlotPtr, DriverError>> begin_session(Pool pool) {
    auto checkout = co_await pool.get();
    if (!checkout) co_return pool_driver_error(std::move(checkout).error());
    auto begun = co_await checkout->client().simple_query("BEGIN");
    if (!begun) {
        // Back to the pool, whose recycle checks judge it at the next
        // checkout by the status the failure left, once that has arrived.
        co_await settle_failed_checkout(*checkout);
        co_return driver_error_from_client(begun.error());
    }
    co_return std::make_shared<SessionSlot>(std::move(*checkout));
}

asio::awaitable<Result<SessionSlotPtr, DriverError>> pin_session(Pool pool) {
    auto checkout = co_await pool.get();
    if (!checkout) co_return pool_driver_error(std::move(checkout).error());
    co_return std::make_shared<SessionSlot>(std::move(*checkout));
}

namespace {

QueryOutcome rolled_back_outcome(std::string_view why) {
    return error_outcome("transaction rolled back: " + std::string(why), DriverErrorKind::Other);
}

}  // namespace

asio::awaitable<QueryOutcome> finish_pinned(SessionSlotPtr slot, std::string_view command,
                                            std::shared_ptr<std::atomic<bool>> commit_sent) {
    auto interruptible = give_up_pin_if_interrupted(slot);
    auto [guard, ended] = co_await lock_ending_open_copies(*slot, CopyEndedBy::finish);
    // A step of a COPY given up (Ctrl-C) while this waited for it gives the
    // pin up, and take() then discards the connection instead of handing it
    // back.
    co_await settle_copy_end_locked(*slot);
    std::optional<PooledClient> checkout = slot->take();
    if (!checkout) {
        if (slot->interrupted() && command == kRollback) co_return QueryOutcome::Nothing{};
        co_return transaction_finished_outcome(*slot);
    }
    const bool commit = command == kCommit;
    // A COPY aborted half-way leaves nothing to commit that its caller
    // meant to: the block is rolled back instead, and the commit says so.
    // Whether a block is open does not depend on the COPY's own status,
    // which may still be on its way: a COPY neither opens nor closes one.
    const std::string_view sent = ended.any ? kRollback : command;
    const bool block_open = checkout->client().ready_status() != 'I';
    // Given up, the command leaves its checkout (taken out above) to the
    // unwinding, which discards it, and the pin to later calls that say so. A
    // COMMIT once sent may be carried out before its CancelRequest lands:
    // they then say that its outcome is unknown.
    auto armed = InterruptScope(*checkout, [&slot, sent]() noexcept {
        if (sent == kCommit) slot->mark_commit_given_up();
        slot->interrupt();
    });
    if (commit_sent && sent == kCommit) commit_sent->store(true, std::memory_order_release);
    auto tag = co_await wire::simple_command_tag(checkout->client(), sent);
    if (!tag) co_return client_error_outcome(std::move(tag).error());
    if (!commit) co_return QueryOutcome::Nothing{};
    if (ended.any && !block_open) co_return error_outcome(std::string(kCopyAbortedAtCommit), DriverErrorKind::Other);
    if (ended.any) co_return rolled_back_outcome(kCopyOpenAtCommit);
    // The server answers the COMMIT of a block that a failed statement left
    // failed with a ROLLBACK, and no error: a failure all the same.
    if (*tag == kRollback) co_return rolled_back_outcome(kFailedBeforeCommit);
    co_return QueryOutcome::Nothing{};
}

namespace {

// The release of a slot whose lock the caller holds.
asio::awaitable<void> release_locked(SessionSlot& slot) {
    std::optional<PooledClient> checkout = slot.take();
    if (!checkout) co_return;
    std::optional<PooledClient> now = slot.defer_release(std::move(*checkout));
    if (!now) co_return;
    // Its ROLLBACK, if any, waits behind what still runs on the connection
    // (the rest of a COPY ended just before). Given up there, the release
    // cancels that and gives the pin up, as a commit or rollback does.
    auto armed = InterruptScope(*now, [&slot]() noexcept { slot.interrupt(); });
    co_await release_pinned(std::move(*now));
}

}  // namespace

asio::awaitable<void> release_conn(SessionSlotPtr slot) {
    auto guard = co_await slot->mutex().lock();
    co_await release_locked(*slot);
}

asio::awaitable<void> release_session(SessionSlotPtr slot) {
    auto interruptible = give_up_pin_if_interrupted(slot);
    auto [guard, ended] = co_await lock_ending_open_copies(*slot, CopyEndedBy::release);
    co_await release_locked(*slot);
}

std::uint8_t pinned_status_now(const SessionSlot& slot) {
    // A pin an interrupted call gave up has lost its connection, or is about
    // to (a call given up without the pin's lock leaves the discard to a
    // task that waits for it).
    if (slot.interrupted()) return 4;
    const SessionSlot::LastReport last = slot.last_report();
    if (!last.pinned) return 0;
    if (last.closed) return 4;
    switch (last.ready_status) {
        case 'I': return 0;
        case 'T': return 2;
        case 'E': return 3;
        default: return 4;
    }
}

asio::awaitable<void> settle_copy_end_locked(SessionSlot& slot) {
    const std::optional<PooledClient>& checkout = slot.checkout();
    if (!checkout || !slot.has_unsettled_copy_end()) co_return;
    if (co_await wire::await_ready(checkout->client())) (void)slot.take_unsettled_copy_end();
}

std::optional<AsyncMutexGuard> lock_to_settle_copy_end(SessionSlot& slot) {
    std::optional<AsyncMutexGuard> guard = slot.mutex().try_lock();
    if (!guard) return std::nullopt;
    // The ReadyForQuery of a COPY aborted or closed early may still be on
    // its way. Only the first status read after such a COPY waits for it. The mark stays until the answer is
    // read: a call stopped before it ran (a Ctrl-C pending) leaves the round
    // trip to the next read.
    if (slot.checkout() && slot.has_unsettled_copy_end()) return guard;
    return std::nullopt;
}

asio::awaitable<std::uint8_t> settled_pinned_status(SessionSlotPtr slot, [[maybe_unused]] AsyncMutexGuard guard) {
    const std::optional<PooledClient>& checkout = slot->checkout();
    if (checkout && slot->has_unsettled_copy_end()) {
        (void)co_await wire::await_ready(checkout->client());
        (void)slot->take_unsettled_copy_end();
    }
    co_return pinned_status_now(*slot);
}

}  // namespace zun::core
