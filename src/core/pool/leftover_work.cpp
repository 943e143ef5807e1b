#include "core/pool/leftover_work.hpp"

#include "common/forced_unwind.hpp"
#include "core/pool/connection_lease.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace zun::core {

namespace asio = boost::asio;

void LeftoverWork::admit(const std::shared_ptr<ConnectionLease>& lease) {
    std::lock_guard lock(mutex_);
    std::erase_if(leases_, [](const std::weak_ptr<ConnectionLease>& kept) { return kept.expired(); });
    leases_.push_back(lease);
}

void LeftoverWork::track_cancel(TaskHandle task) noexcept {
    std::lock_guard lock(mutex_);
    // Sent after the end: it runs to its own limit, whoever ends the pool
    // again (a second close_sync, the driver's drop).
    if (ended_) return;
    std::erase_if(cancels_, [](const TaskHandle& kept) { return kept.is_finished(); });
    try {
        cancels_.push_back(std::move(task));
    } catch (...) {
        rethrow_if_forced_unwind();
        // Untracked, it still ends by its own limit.
    }
}

bool LeftoverWork::ended() const noexcept {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool LeftoverWork::cancelling() const noexcept {
    std::lock_guard lock(mutex_);
    return std::any_of(cancels_.begin(), cancels_.end(), [](const TaskHandle& task) { return !task.is_finished(); });
}

std::vector<TaskHandle> LeftoverWork::end(Scope scope) {
    std::vector<std::shared_ptr<ConnectionLease>> leases;
    std::vector<TaskHandle> stopped;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        for (const auto& kept : leases_) {
            if (auto lease = kept.lock()) leases.push_back(std::move(lease));
        }
        stopped = std::move(cancels_);
        cancels_.clear();
    }
    for (const auto& lease : leases) {
        const bool ends = scope == Scope::All ? lease->checked_out() : lease->given_up();
        if (ends) stopped.push_back(lease->io_task());
    }
    for (const TaskHandle& task : stopped) task.stop();
    return stopped;
}

void LeftoverWork::end_all_after(std::chrono::nanoseconds bound) {
    {
        std::lock_guard lock(mutex_);
        const bool in_use = std::any_of(leases_.begin(), leases_.end(), [](const auto& kept) {
            auto lease = kept.lock();
            return lease && lease->checked_out();
        });
        const bool cancelling =
            std::any_of(cancels_.begin(), cancels_.end(), [](const TaskHandle& task) { return !task.is_finished(); });
        if (!in_use && !cancelling) return;
    }
    // Holds this object only: neither the pool (its factory, a credential)
    // nor a connection outlives the driver's drop for it.
    shared_runtime().spawn([self = shared_from_this(), bound]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, bound);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A detached task lets nothing escape: without memory to stop them,
        // the connections end with their server.
        try {
            (void)self->end(Scope::All);
        } catch (...) {
            rethrow_if_forced_unwind();
        }
    });
}

}  // namespace zun::core
