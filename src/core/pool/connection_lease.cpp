#include "core/pool/connection_lease.hpp"

#include "common/forced_unwind.hpp"

#include <utility>

namespace zun::core {

bool ConnectionLease::checked_out() const noexcept {
    return (checkouts_.load(std::memory_order_acquire) & 1) != 0;
}

bool ConnectionLease::given_up() const noexcept {
    const std::uint64_t current = checkouts_.load(std::memory_order_acquire);
    return (current & 1) != 0 && given_up_.load(std::memory_order_acquire) == current;
}

void ConnectionLease::give_up(std::uint64_t checkout) noexcept {
    // Only ever raised: the ticket of an earlier checkout, given up after a
    // later one was (a transaction dropped after its connection served a
    // cancelled statement), must not hide the later one.
    std::uint64_t recorded = given_up_.load(std::memory_order_relaxed);
    while (recorded < checkout &&
           !given_up_.compare_exchange_weak(recorded, checkout, std::memory_order_release, std::memory_order_relaxed)) {
    }
    // Past the closed pool's bound nobody ends it later: it ends now.
    if (!leftovers_->ended() || !given_up()) return;
    try {
        io_task_.stop();
    } catch (...) {
        rethrow_if_forced_unwind();
        // No memory to post the stop: the operation waits for its server.
    }
}

void ConnectionLease::track_cancel(TaskHandle task) noexcept { leftovers_->track_cancel(std::move(task)); }

void ConnectionLease::cancel_begins() noexcept {
    std::lock_guard lock(cancel_mutex_);
    ++cancels_in_flight_;
}

void ConnectionLease::cancel_ends() noexcept {
    std::shared_ptr<void> released;
    {
        std::lock_guard lock(cancel_mutex_);
        if (cancels_in_flight_ > 0) --cancels_in_flight_;
        if (cancels_in_flight_ == 0) released = std::move(kept_for_cancel_);
    }
    // The connection goes here, outside the lock: its record holds this lease.
}

bool ConnectionLease::keep_while_cancelling(std::shared_ptr<void>& connection) noexcept {
    std::lock_guard lock(cancel_mutex_);
    if (cancels_in_flight_ == 0) return false;
    kept_for_cancel_ = std::move(connection);
    return true;
}

}  // namespace zun::core
