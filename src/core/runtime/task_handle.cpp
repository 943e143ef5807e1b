#include "core/runtime/task_handle.hpp"

#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace zun::core {

namespace asio = boost::asio;

TaskHandle TaskHandle::spawn(Strand strand, asio::awaitable<void> task) {
    auto state = std::make_shared<State>(std::move(strand));
    // The completion runs on the strand too, so `finished` is set in the
    // same order as the stop requests are looked at. A failure escaping the
    // task has nobody to go to and ends it like a normal return.
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       state->signal.slot(),
                       asio::bind_executor(state->strand, [state](const std::exception_ptr&) {
                           state->finished.store(true, std::memory_order_release);
                       })));
    return TaskHandle(std::move(state));
}

void TaskHandle::stop() const {
    if (!state_ || is_finished()) return;
    asio::post(state_->strand, [state = state_] {
        if (!state->finished.load(std::memory_order_acquire))
            state->signal.emit(asio::cancellation_type::terminal);
    });
}

}  // namespace zun::core
