/*
 * Spawns each receiver-mode operation on the runtime and wraps the receiving end of its outcome in
 * a new awaitable; with a credential, the task first goes through
 * core::deliver_with_usable_credential and sends its outcome into a fresh channel.
 */
#include "python/awaiting/receiver_method.hpp"

#include "core/credentials/usable_credential.hpp"
#include "core/operations/outcome_task.hpp"
#include "python/awaiting/awaitable.hpp"
#include "python/awaiting/spawn_task.hpp"

#include <utility>

namespace zun::py {

PyObject* start_receiver_operation(PyObject* owner, boost::asio::awaitable<core::QueryOutcome> operation,
                                   std::shared_ptr<core::CancelCell> cell) {
    OutcomeReceiver receiver = core::spawn_outcome_task(runtime_for_spawn(), std::move(operation));
    return new_receiver_awaitable(owner, std::move(receiver), std::move(cell)).release();
}

PyObject* start_receiver_operation(PyObject* owner, std::shared_ptr<core::CredentialState> credential,
                                   boost::asio::awaitable<core::QueryOutcome> operation,
                                   std::shared_ptr<core::CancelCell> cell) {
    // A null credential takes the plain path, with no renewal step.
    if (!credential) return start_receiver_operation(owner, std::move(operation), std::move(cell));
    // The sender goes with the task, the receiver into the awaitable.
    auto [sender, receiver] = core::make_outcome_channel();
    spawn_task(core::deliver_with_usable_credential(std::move(credential), std::move(operation), std::move(sender)));
    return new_receiver_awaitable(owner, std::move(receiver), std::move(cell)).release();
}

}  // namespace zun::py
