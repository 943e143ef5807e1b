#include "python/awaiting/receiver_method.hpp"

#include "core/operations/outcome_task.hpp"
#include "python/awaiting/awaitable.hpp"
#include "python/awaiting/spawn_task.hpp"

#include <utility>

namespace zun::py {

PyObject* start_receiver_operation(boost::asio::awaitable<core::QueryOutcome> operation) {
    OutcomeReceiver receiver = core::spawn_outcome_task(runtime_for_spawn(), std::move(operation));
    return new_receiver_awaitable(std::move(receiver)).release();
}

}  // namespace zun::py
