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
    // A CancelRequest for the connection is on its way, and is over: see
    // CancelInFlight.
    virtual void cancel_begins() noexcept = 0;
    virtual void cancel_ends() noexcept = 0;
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

// Held by the task that sends a CancelRequest for the ticket's connection,
// from before the task is made until its frame is gone, run or not: while
// one is held, a connection its pool drops keeps its socket open. A
// transaction-mode pooler forwards a CancelRequest only to the server
// session of a client still connected to it; a client gone first leaves
// its statement running on the server.
class CancelInFlight {
public:
    explicit CancelInFlight(GiveUpTicket ticket) noexcept : ticket_(std::move(ticket)) {
        if (ticket_.target) ticket_.target->cancel_begins();
    }
    CancelInFlight(CancelInFlight&& other) noexcept : ticket_(std::move(other.ticket_)) { other.ticket_.target.reset(); }
    CancelInFlight& operator=(CancelInFlight&&) = delete;
    CancelInFlight(const CancelInFlight&) = delete;
    CancelInFlight& operator=(const CancelInFlight&) = delete;
    ~CancelInFlight() {
        if (ticket_.target) ticket_.target->cancel_ends();
    }

private:
    GiveUpTicket ticket_;
};

}  // namespace zun::core
