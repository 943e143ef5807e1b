#include "core/sessions/savepoint_exit.hpp"

#include "core/sessions/end_open_copies.hpp"
#include "core/sessions/pinned_session.hpp"
#include "core/sessions/pinned_statements.hpp"
#include "wire/channel/await_ready.hpp"

#include <utility>

namespace zun::core {

namespace asio = boost::asio;

asio::awaitable<QueryOutcome> exit_savepoint(SessionSlotPtr slot, SavepointCommand command, std::string name) {
    auto interruptible = give_up_pin_if_interrupted(*slot);
    const CopyEndedBy by =
        command == SavepointCommand::RollbackTo ? CopyEndedBy::savepoint_rollback : CopyEndedBy::savepoint_release;
    auto [guard, ended] = co_await lock_ending_open_copies(*slot, by);
    const std::optional<PooledClient>& checkout = slot->checkout();
    if (checkout && command == SavepointCommand::Release && ended.aborted_copy_in) {
        // As for a failed statement on the pin: the status the abort left
        // (a failed block) is recorded before the lock goes.
        if (slot->take_unsettled_copy_end()) (void)co_await wire::await_ready(checkout->client());
        // A COPY neither opens nor closes a block, so the status says
        // whether one is open, recorded before the COPY or after its abort.
        const bool block_open = checkout->client().ready_status() != 'I';
        co_return error_outcome(std::string(block_open ? kCopyOpenAtRelease : kCopyAbortedAtRelease),
                                DriverErrorKind::Other);
    }
    const std::string sql = savepoint_sql(command, name);
    co_return co_await exec_on_locked_pin(*slot, sql);
}

}  // namespace zun::core
