#pragma once
// The cell through which an operation task hands its outcome to the thread
// that converts it: empty until the task stores an outcome, emptied again
// when it is taken. "Dropped" marks an operation that ended without one. The
// mutex is held only to swap the content, never while anything else runs,
// and the content is plain data, so a slot may die on any thread.
//
// A query's rows may come ahead of its outcome (early rows): pieces of the
// result in order, which the converting thread takes with the outcome, or
// before it, to make their objects while the rest is on its way.

#include "core/outcomes/query_outcome.hpp"
#include "wire/statements/row_set.hpp"

#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <variant>
#include <vector>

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

    // Adds `rows`, the next piece of the result, moved out of the argument;
    // false, with `rows` untouched, when there is no room for it. `first`
    // tells whether no other piece waited, so that the taker needs telling.
    bool add_early(wire::RowSet& rows, bool& first) noexcept {
        std::lock_guard lock(mutex_);
        try {
            early_.push_back(std::move(rows));
        } catch (const std::bad_alloc&) {
            return false;
        }
        first = early_.size() == 1;
        return true;
    }

    // The content and, into `early` (empty on entry), the pieces that came
    // before it, in order: taken together, so that no piece stored before
    // the outcome is left behind.
    Content take(std::vector<wire::RowSet>& early) {
        std::lock_guard lock(mutex_);
        early.swap(early_);
        return std::exchange(content_, Empty{});
    }

private:
    std::mutex mutex_;
    Content content_;
    std::vector<wire::RowSet> early_;
};

}  // namespace zun::core
