#pragma once
// The frame of every operation task whose outcome goes to a ResultSlot: the
// operation runs to its end, a failure escaping it becomes an error outcome
// (the awaitable then raises it rather than waiting for ever), the outcome is
// stored, and `notify` tells whoever converts it; a frame destroyed before it
// ran stores "dropped" instead. The frame does not look at a cancel: the
// operation itself decides whether a cancel stops it.

#include "common/forced_unwind.hpp"
#include "core/outcomes/driver_error.hpp"
#include "core/outcomes/query_outcome.hpp"
#include "core/operations/result_slot.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zun::core {

inline constexpr std::string_view kTaskPanicPrefix = "driver task panicked: ";
inline constexpr std::string_view kNonStringPanic = "non-string panic payload";

// The error outcome of a failure that escaped an operation.
QueryOutcome task_failure_outcome(std::exception_ptr failure);

// The slot a task's frame reports to, with the notification of whoever waits
// on it, held as a parameter of the frame: parameters go with the frame even
// when its body never ran, so a task destroyed unrun (one that could not be
// started) still marks its operation dropped and wakes the waiter, who
// would otherwise wait for ever.
template <class Notify>
class SlotReport {
public:
    SlotReport(std::shared_ptr<ResultSlot> slot, Notify notify) : slot_(std::move(slot)), notify_(std::move(notify)) {}
    SlotReport(SlotReport&&) noexcept = default;
    SlotReport& operator=(SlotReport&&) = delete;
    ~SlotReport() {
        if (slot_) deliver(ResultSlot::Dropped{});
    }

    // Stores `content` and notifies, once.
    template <class Content>
    void deliver(Content content) {
        std::shared_ptr<ResultSlot> slot = std::move(slot_);
        slot->store(std::move(content));
        slot.reset();
        notify_();
    }

private:
    std::shared_ptr<ResultSlot> slot_;
    Notify notify_;
};

template <class Notify>
boost::asio::awaitable<void> run_into_slot_frame(boost::asio::awaitable<QueryOutcome> operation,
                                                 SlotReport<Notify> report) {
    std::exception_ptr failure;
    std::optional<QueryOutcome> outcome;
    try {
        outcome.emplace(co_await std::move(operation));
    } catch (...) {
        rethrow_if_forced_unwind();
        failure = std::current_exception();
    }
    if (failure) outcome.emplace(task_failure_outcome(std::move(failure)));
    report.deliver(std::move(*outcome));
}

template <class Notify>
boost::asio::awaitable<void> run_into_slot(boost::asio::awaitable<QueryOutcome> operation,
                                           std::shared_ptr<ResultSlot> slot, Notify notify) {
    return run_into_slot_frame(std::move(operation), SlotReport<Notify>(std::move(slot), std::move(notify)));
}

}  // namespace zun::core
