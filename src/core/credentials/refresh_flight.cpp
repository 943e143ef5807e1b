/*
 * Records the one end of a credential refresh and hands a copy to each waiter. Blocking threads
 * sleep on a condition variable, while tasks list a numbered one-shot sender and await its
 * receiver. finish sets the end once under the lock and wakes waiters after releasing it. A task's
 * wait is withdrawn by its id, which drops its sender so the receive completes empty.
 */
#include "core/credentials/refresh_flight.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace zun::core {

namespace asio = boost::asio;

void RefreshFlight::finish(End end) {
    std::vector<std::pair<std::uint64_t, OneshotSender<End>>> woken;
    {
        std::lock_guard guard(mutex_);
        // A second finish is ignored, so waiters never see two different ends.
        if (end_) return;
        end_.emplace(std::move(end));
        // Senders leave the list under the lock, so a racing drop_waiter finds nothing and each
        // sender is sent to only here.
        woken.swap(waiters_);
    }
    ended_.notify_all();
    for (auto& [id, sender] : woken) {
        End copy = *end_;  // end_ never changes once set
        (void)sender.send(std::move(copy));
    }
}

RefreshFlight::End RefreshFlight::wait(BlockInterrupt* interrupt) {
    std::unique_lock lock(mutex_);
    while (!end_) {
        // The timeout lets an interrupt be noticed even when finish never comes.
        ended_.wait_for(lock, kInterruptPollPeriod);
        if (end_) break;
        if (interrupt != nullptr) {
            // The interrupt is asked without the lock, so a slow answer never holds up finish.
            lock.unlock();
            if (interrupt->interrupted()) throw BlockInterrupted{};
            lock.lock();
        }
    }
    return *end_;
}

void RefreshFlight::drop_waiter(std::uint64_t id) {
    OneshotSender<End> dropped;  // released after the unlock: that wakes its receiver
    std::lock_guard guard(mutex_);
    auto found = std::find_if(waiters_.begin(), waiters_.end(), [id](const auto& entry) { return entry.first == id; });
    if (found == waiters_.end()) return;
    dropped = std::move(found->second);
    waiters_.erase(found);
}

asio::awaitable<std::optional<RefreshFlight::End>> RefreshFlight::wait_async(std::shared_ptr<RefreshFlight> flight,
                                                                           std::shared_ptr<CancelCell> cell) {
    auto [sender, receiver] = make_oneshot<End>();
    std::uint64_t id = 0;
    std::optional<End> ended;
    {
        std::lock_guard guard(flight->mutex_);
        // A flight that has ended answers at once, with no waiter listed.
        if (flight->end_) {
            ended = flight->end_;
        } else {
            id = flight->next_waiter_++;
            flight->waiters_.emplace_back(id, std::move(sender));
        }
    }
    if (ended) co_return ended;
    // A cancel drops this wait's sender, which completes the receive below
    // at once, empty; a cell cancelled already does the same right here.
    if (cell && install_cancel_waker(*cell, [weak = std::weak_ptr<RefreshFlight>(flight), id] {
            if (std::shared_ptr<RefreshFlight> held = weak.lock()) held->drop_waiter(id);
        })) {
        flight->drop_waiter(id);
    }
    auto [ec, end] = co_await receiver.receive(asio::as_tuple(asio::use_awaitable));
    if (cell) clear_cancel_waker(*cell);
    if (ec) {
        // An aborted receive leaves this id's sender listed, and it is removed here rather than
        // kept until finish.
        flight->drop_waiter(id);
        throw boost::system::system_error(ec);
    }
    co_return std::move(end);
}

}  // namespace zun::core
