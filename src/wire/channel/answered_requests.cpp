#include "wire/channel/answered_requests.hpp"

#include <algorithm>

namespace zun::wire {

bool AnsweredRequests::when_answered(std::uint64_t number, std::function<void()> then) {
    std::lock_guard lock(mutex_);
    if (answered(number)) return false;
    waits_.push_back(Wait{number, std::move(then)});
    has_waits_.store(true, std::memory_order_seq_cst);
    // The connection task raises the mark without the lock and looks for
    // waits after it: a mark raised before the flag above was seen may have
    // found none, so look at the mark once more (the two stores and the two
    // loads are sequentially consistent, so one side sees the other's).
    if (answered_.load(std::memory_order_seq_cst) >= number) {
        waits_.pop_back();
        has_waits_.store(!waits_.empty(), std::memory_order_seq_cst);
        return false;
    }
    return true;
}

void AnsweredRequests::answered_through(std::uint64_t number) noexcept {
    // Only the connection task raises the mark, after every answer: no lock
    // unless somebody waits, which is rare.
    if (number <= answered_.load(std::memory_order_relaxed)) return;
    answered_.store(number, std::memory_order_seq_cst);
    if (!has_waits_.load(std::memory_order_seq_cst)) return;
    std::vector<Wait> due;
    {
        std::lock_guard lock(mutex_);
        auto ready = std::stable_partition(waits_.begin(), waits_.end(),
                                           [number](const Wait& wait) { return wait.number > number; });
        due.assign(std::make_move_iterator(ready), std::make_move_iterator(waits_.end()));
        waits_.erase(ready, waits_.end());
        has_waits_.store(!waits_.empty(), std::memory_order_seq_cst);
    }
    // Outside the lock: a wait's action may ask for another.
    run(due);
}

void AnsweredRequests::over() noexcept {
    std::vector<Wait> due;
    {
        std::lock_guard lock(mutex_);
        // Sequentially consistent, as the raise of the mark: a thread that
        // leaves work for the connection task's worker while an answer is
        // still to come relies on seeing either this or that worker's look.
        over_.store(true, std::memory_order_seq_cst);
        due.swap(waits_);
        has_waits_.store(false, std::memory_order_release);
    }
    run(due);
}

void AnsweredRequests::run(std::vector<Wait>& due) noexcept {
    for (Wait& wait : due) {
        try {
            wait.then();
        } catch (...) {
            // An action that cannot run (out of memory for what it posts)
            // leaves its waiter waiting, as a lost wake-up of any kind would.
        }
    }
}

}  // namespace zun::wire
