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

asio::awaitable<QueryOutcome> finish_pinned(SessionSlotPtr slot, std::string_view command) {
    auto interruptible = give_up_pin_if_interrupted(*slot);
    auto [guard, ended] = co_await lock_ending_open_copies(*slot, CopyEndedBy::finish);
    // A step of a COPY given up (Ctrl-C) while this waited for it gives the
    // pin up, and take() then discards the connection instead of handing it
    // back.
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
    // unwinding, which discards it.
    InterruptArm armed(*checkout);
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

asio::awaitable<void> release_conn(SessionSlotPtr slot) {
    auto guard = co_await slot->mutex().lock();
    std::optional<PooledClient> checkout = slot->take();
    if (!checkout) co_return;
    std::optional<PooledClient> now = slot->defer_release(std::move(*checkout));
    if (now) co_await release_pinned(std::move(*now));
}

asio::awaitable<std::uint8_t> pinned_status(SessionSlotPtr slot) {
    auto guard = co_await slot->mutex().lock();
    const std::optional<PooledClient>& checkout = slot->checkout();
    // A pin an interrupted call gave up has lost its connection.
    if (!checkout) co_return slot->interrupted() ? 4 : 0;
    // The ReadyForQuery of a COPY aborted or closed early is still on its
    // way; a lone Sync's comes after it. Only the first status read after
    // such a COPY pays this round trip.
    if (slot->take_unsettled_copy_end()) (void)co_await wire::await_ready(checkout->client());
    if (checkout->client().is_closed()) co_return 4;
    switch (checkout->client().ready_status()) {
        case 'I': co_return 0;
        case 'T': co_return 2;
        case 'E': co_return 3;
        default: co_return 4;
    }
}

}  // namespace zun::core
