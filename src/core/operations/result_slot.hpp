#pragma once
// The cell through which an operation task hands its outcome to the thread
// that converts it: empty until the task stores an outcome, emptied again
// when it is taken. "Dropped" marks an operation that ended without one. The
// mutex is held only to swap the content, never while anything else runs,
// and the content is plain data, so a slot may die on any thread.

#include "core/outcomes/query_outcome.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <variant>

namespace zun::core {

class ResultSlot {
public:
    struct Empty {};
    struct Dropped {};
    using Content = std::variant<Empty, Dropped, QueryOutcome>;

    ResultSlot() = default;
    ResultSlot(const ResultSlot&) = delete;
    ResultSlot& operator=(const ResultSlot&) = delete;

    // Replaces the content; an outcome already there is destroyed after the
    // lock is let go.
    void store(Content content) {
        Content previous;
        {
            std::lock_guard lock(mutex_);
            previous = std::exchange(content_, std::move(content));
        }
    }

    // The content, leaving the slot empty.
    Content take() {
        std::lock_guard lock(mutex_);
        return std::exchange(content_, Empty{});
    }

private:
    std::mutex mutex_;
    Content content_;
};

}  // namespace zun::core
