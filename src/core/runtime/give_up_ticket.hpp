#pragma once
// How whoever gives an operation up from outside it (the awaitable's cancel,
// on the event loop's thread) tells the pool of the operation's connection
// that nobody waits for that connection's answer any more. The operation
// itself may wait on for ever, on a server that never answers; once its pool
// is closed and the close's bound has passed, the pool ends the connection,
// and with it whatever CancelRequest for it is still on its way.
//
// The ticket names one checkout of the connection: a ticket that comes
// after the connection went back to the pool, and was handed out again, ends
// nothing.

#include "core/runtime/task_handle.hpp"

#include <cstdint>
#include <memory>

namespace zun::core {

// What the pool keeps for one connection (its lease), seen from below it.
class GiveUpTarget {
public:
    virtual ~GiveUpTarget() = default;

    // The checkout numbered `checkout` was given up.
    virtual void give_up(std::uint64_t checkout) noexcept = 0;
    // `task` sends a CancelRequest for the connection; ended with it.
    virtual void track_cancel(TaskHandle task) noexcept = 0;
};

struct GiveUpTicket {
    std::shared_ptr<GiveUpTarget> target;
    std::uint64_t checkout = 0;

    void give_up() const noexcept {
        if (target) target->give_up(checkout);
    }
    void track_cancel(TaskHandle task) const noexcept {
        if (target) target->track_cancel(std::move(task));
    }
};

}  // namespace zun::core
