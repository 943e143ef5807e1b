#include "wire/channel/answered_requests.hpp"

#include <algorithm>

namespace zun::wire {

bool AnsweredRequests::when_answered(std::uint64_t number, std::function<void()> then) {
    std::lock_guard lock(mutex_);
    // Under the lock, so that a mark raised meanwhile either is seen here or
    // finds the wait in the list.
    if (answered(number)) return false;
    waits_.push_back(Wait{number, std::move(then)});
    has_waits_.store(true, std::memory_order_release);
    return true;
}

void AnsweredRequests::answered_through(std::uint64_t number) noexcept {
    std::uint64_t recorded = answered_.load(std::memory_order_relaxed);
    if (number <= recorded) return;
    std::vector<Wait> due;
    {
        std::lock_guard lock(mutex_);
        answered_.store(number, std::memory_order_release);
        if (!has_waits_.load(std::memory_order_relaxed)) return;
        auto ready = std::stable_partition(waits_.begin(), waits_.end(),
                                           [number](const Wait& wait) { return wait.number > number; });
        due.assign(std::make_move_iterator(ready), std::make_move_iterator(waits_.end()));
        waits_.erase(ready, waits_.end());
        has_waits_.store(!waits_.empty(), std::memory_order_release);
    }
    // Outside the lock: a wait's action may ask for another.
    run(due);
}

void AnsweredRequests::over() noexcept {
    std::vector<Wait> due;
    {
        std::lock_guard lock(mutex_);
        over_.store(true, std::memory_order_release);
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
