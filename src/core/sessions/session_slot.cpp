#include "core/sessions/session_slot.hpp"

#include "core/runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace zun::core {

namespace {

boost::asio::awaitable<void> discard_interrupted_checkout(SessionSlotPtr slot) {
    auto guard = co_await slot->mutex().lock();
    // An interrupted slot's checkout goes as the lock's holder looks at it.
    (void)slot->checkout();
}

}  // namespace

SessionSlot::SessionSlot(PooledClient checkout)
    : cancel_target_(cancel_target_of(checkout)), checkout_(std::move(checkout)) {}

std::optional<PooledClient> SessionSlot::take() noexcept {
    std::optional<PooledClient> taken;
    bool given_up = false;
    {
        std::lock_guard lock(state_mutex_);
        taken.swap(checkout_);
        finished_.store(true, std::memory_order_release);
        given_up = interrupted();
    }
    // A cancel let through before this took the checkout may land on
    // whatever the connection runs next.
    if (taken && given_up) {
        taken->discard();
        taken.reset();
    }
    return taken;
}

void SessionSlot::discard_if_interrupted() noexcept {
    if (!checkout_ || !interrupted()) return;
    std::optional<PooledClient> dropped;
    {
        std::lock_guard lock(state_mutex_);
        dropped.swap(checkout_);
    }
    dropped->discard();
}

SessionSlot::LastReport SessionSlot::last_report() const noexcept {
    std::lock_guard lock(state_mutex_);
    if (!checkout_) return LastReport{};
    const wire::Client& client = checkout_->client();
    return LastReport{true, client.is_closed(), client.ready_status()};
}

void SessionSlot::interrupt_unlocked() noexcept {
    if (interrupted_.exchange(true, std::memory_order_acq_rel)) return;
    discard_when_free();
}

bool SessionSlot::interrupt_unless_finished() noexcept {
    {
        // The same lock as take()'s: a finish either takes the checkout out
        // of a slot interrupted here, and discards it, or is ahead of this.
        std::lock_guard lock(state_mutex_);
        if (finished()) return false;
        if (interrupted_.exchange(true, std::memory_order_acq_rel)) return true;
    }
    discard_when_free();
    return true;
}

void SessionSlot::discard_when_free() noexcept {
    // Left to the next operation on the pin, the block would stay open,
    // holding its locks (and a COPY on it running), for as long as the
    // program makes no further call on the transaction.
    SessionSlotPtr self = weak_from_this().lock();
    if (!self) return;
    try {
        runtime_here().spawn(discard_interrupted_checkout(std::move(self)));
    } catch (const std::exception&) {
        // No runtime, or no memory for the task: the next holder of the
        // lock discards the checkout.
    }
}

void SessionSlot::give_up() noexcept {
    {
        std::lock_guard lock(state_mutex_);
        if (open_copies_ != 0) {
            give_up_after_copies_ = true;
            return;
        }
    }
    cancel_target_.ticket.give_up();
}

std::optional<PooledClient> SessionSlot::defer_release(PooledClient checkout) noexcept {
    std::lock_guard lock(state_mutex_);
    if (open_copies_ == 0) return std::optional<PooledClient>(std::move(checkout));
    deferred_.emplace(std::move(checkout));
    return std::nullopt;
}

std::vector<std::shared_ptr<OpenPinnedCopy>> SessionSlot::open_copies() {
    std::vector<std::weak_ptr<OpenPinnedCopy>> tracked;
    {
        std::lock_guard lock(state_mutex_);
        for (const TrackedCopy& entry : tracked_) tracked.push_back(entry.copy);
    }
    // Outside the lock: a handle taken here may turn out to be the object's
    // last, and its end takes the lock (the mark's destructor).
    std::vector<std::shared_ptr<OpenPinnedCopy>> open;
    for (const auto& copy : tracked) {
        if (auto alive = copy.lock()) open.push_back(std::move(alive));
    }
    return open;
}

bool SessionSlot::has_unsettled_copy_end() const noexcept {
    std::lock_guard lock(state_mutex_);
    return open_copies_ == 0 && unsettled_copy_end_;
}

bool SessionSlot::take_unsettled_copy_end() noexcept {
    std::lock_guard lock(state_mutex_);
    if (open_copies_ != 0 || !unsettled_copy_end_) return false;
    unsettled_copy_end_ = false;
    return true;
}

PinnedCopyMark::PinnedCopyMark(SessionSlotPtr slot)
    : slot_(std::move(slot)), block_open_(slot_->checkout_->client().ready_status() != 'I') {
    std::lock_guard lock(slot_->state_mutex_);
    id_ = ++slot_->last_mark_;
    slot_->tracked_.push_back(SessionSlot::TrackedCopy{id_, {}});
    ++slot_->open_copies_;
}

void PinnedCopyMark::track(std::weak_ptr<OpenPinnedCopy> copy) {
    std::lock_guard lock(slot_->state_mutex_);
    for (SessionSlot::TrackedCopy& tracked : slot_->tracked_) {
        if (tracked.mark == id_) tracked.copy = std::move(copy);
    }
}

PinnedCopyMark::~PinnedCopyMark() {
    if (!slot_) return;
    std::optional<PooledClient> deferred;
    bool give_up = false;
    {
        std::lock_guard lock(slot_->state_mutex_);
        std::erase_if(slot_->tracked_, [this](const SessionSlot::TrackedCopy& tracked) { return tracked.mark == id_; });
        if (!settled_) slot_->unsettled_copy_end_ = true;
        if (--slot_->open_copies_ == 0) {
            deferred = std::exchange(slot_->deferred_, std::nullopt);
            give_up = std::exchange(slot_->give_up_after_copies_, false);
        }
    }
    // The pin's object went while this COPY was open: now nobody uses the
    // connection any more.
    if (give_up) slot_->cancel_target_.ticket.give_up();
    if (!deferred) return;
    if (slot_->interrupted()) {
        // A blocking call on this COPY was given up: the connection serves
        // nothing more.
        deferred->discard();
        return;
    }
    // The pin was released while this COPY was open; the COPY is over now
    // (its session lets go of the data stream before the mark), so the
    // connection can be judged and returned. A destructor must not wait:
    // the release runs as a task.
    try {
        runtime_here().spawn(release_pinned(std::move(*deferred)));
    } catch (const std::exception&) {
        // No runtime to run it on: the connection is dropped instead, which
        // the server takes as the end of its session.
        deferred->discard();
    }
}

}  // namespace zun::core
