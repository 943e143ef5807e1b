#include "core/sessions/session_slot.hpp"

#include "core/runtime/runtime.hpp"

#include <exception>
#include <utility>

namespace zun::core {

std::optional<PooledClient> SessionSlot::defer_release(PooledClient checkout) noexcept {
    std::lock_guard lock(copies_mutex_);
    if (open_copies_ == 0) return std::optional<PooledClient>(std::move(checkout));
    deferred_.emplace(std::move(checkout));
    return std::nullopt;
}

PinnedCopyMark::PinnedCopyMark(SessionSlotPtr slot)
    : slot_(std::move(slot)), cancel_target_(cancel_target_of(*slot_->checkout_)) {
    std::lock_guard lock(slot_->copies_mutex_);
    ++slot_->open_copies_;
}

PinnedCopyMark::~PinnedCopyMark() {
    if (!slot_) return;
    std::optional<PooledClient> deferred;
    {
        std::lock_guard lock(slot_->copies_mutex_);
        if (--slot_->open_copies_ == 0) deferred = std::exchange(slot_->deferred_, std::nullopt);
    }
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
