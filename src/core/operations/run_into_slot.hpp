#pragma once
// The frame of every operation task whose outcome goes to a ResultSlot: the
// operation runs to its end, a failure escaping it becomes an error outcome
// (the awaitable then raises it rather than waiting for ever), the outcome is
// stored, and `notify` tells whoever converts it. The frame does not look at
// a cancel: the operation itself decides whether a cancel stops it.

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

template <class Notify>
boost::asio::awaitable<void> run_into_slot(boost::asio::awaitable<QueryOutcome> operation,
                                           std::shared_ptr<ResultSlot> slot, Notify notify) {
    std::exception_ptr failure;
    std::optional<QueryOutcome> outcome;
    try {
        outcome.emplace(co_await std::move(operation));
    } catch (...) {
        rethrow_if_forced_unwind();
        failure = std::current_exception();
    }
    if (failure) outcome.emplace(task_failure_outcome(std::move(failure)));
    slot->store(std::move(*outcome));
    slot.reset();
    notify();
}

}  // namespace zun::core
