#include "core/pool/pending_creation.hpp"

#include <utility>

namespace zun::core {

void PendingCreation::attach(TaskHandle creator) {
    {
        std::lock_guard lock(mutex_);
        if (!abandoned_) {
            creator_ = std::move(creator);
            return;
        }
    }
    creator.stop();
}

bool PendingCreation::deliver(Outcome& outcome) {
    OneshotSender<Outcome> sender;
    {
        std::lock_guard lock(mutex_);
        sender = std::move(to_checkout_);
    }
    return sender.send(std::move(outcome));
}

void PendingCreation::withdraw() noexcept {
    OneshotSender<Outcome> sender;  // let go unsent after the unlock
    std::lock_guard lock(mutex_);
    sender = std::move(to_checkout_);
}

void PendingCreation::abandon() {
    // Both let go after the unlock; the sender unsent, which wakes the
    // checkout.
    OneshotSender<Outcome> sender;
    TaskHandle creator;
    {
        std::lock_guard lock(mutex_);
        if (abandoned_) return;
        abandoned_ = true;
        sender = std::move(to_checkout_);
        creator = std::move(creator_);
    }
    creator.stop();
}

}  // namespace zun::core
