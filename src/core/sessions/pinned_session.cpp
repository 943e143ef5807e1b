#include "core/sessions/pinned_session.hpp"

#include "core/outcomes/error_chain.hpp"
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
        // Back to the pool: its recycle checks judge it at the next checkout.
        co_return driver_error_from_client(begun.error());
    }
    co_return std::make_shared<SessionSlot>(std::move(*checkout));
}

asio::awaitable<Result<SessionSlotPtr, DriverError>> pin_session(Pool pool) {
    auto checkout = co_await pool.get();
    if (!checkout) co_return pool_driver_error(std::move(checkout).error());
    co_return std::make_shared<SessionSlot>(std::move(*checkout));
}

asio::awaitable<QueryOutcome> finish_pinned(SessionSlotPtr slot, std::string_view command) {
    auto guard = co_await slot->mutex().lock();
    std::optional<PooledClient> checkout = slot->take();
    if (!checkout) {
        if (slot->interrupted() && command == "ROLLBACK") co_return QueryOutcome::Nothing{};
        co_return transaction_finished_outcome(*slot);
    }
    // Given up, the command leaves its checkout (taken out above) to the
    // unwinding, which discards it.
    InterruptArm armed(*checkout);
    auto done = co_await checkout->client().simple_query(command);
    if (!done) co_return client_error_outcome(std::move(done).error());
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
    if (checkout->client().is_closed()) co_return 4;
    switch (checkout->client().ready_status()) {
        case 'I': co_return 0;
        case 'T': co_return 2;
        case 'E': co_return 3;
        default: co_return 4;
    }
}

}  // namespace zun::core
