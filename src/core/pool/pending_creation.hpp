#pragma once
// One connection being opened for a checkout, shared by the checkout that
// waits for it, the factory's task that opens it and the pool, which lists
// it while it is in flight so that closing the pool can end it.
//
// Without a connect_timeout nothing else bounds an attempt: a server that
// accepts and never answers would hold the socket, and the checkout waiting
// for it, for ever. Abandoning the creation wakes the checkout at once (it
// finds no outcome) and stops the factory's task, whose socket closes as
// its wait is cancelled. Whichever of the outcome and the abandonment comes
// first wins; the other finds nothing left to do.
//
// Every member may be called from any thread.

#include "common/oneshot.hpp"
#include "core/pool/connection_factory.hpp"
#include "core/runtime/task_handle.hpp"
#include "wire/errors/error.hpp"

#include <mutex>

namespace zun::core {

class PendingCreation {
public:
    using Outcome = wire::WireResult<OpenedConnection>;

    explicit PendingCreation(OneshotSender<Outcome> to_checkout) noexcept
        : to_checkout_(std::move(to_checkout)) {}
    PendingCreation(const PendingCreation&) = delete;
    PendingCreation& operator=(const PendingCreation&) = delete;

    // Records the factory's task; a task attached after the abandonment is
    // stopped at once.
    void attach(TaskHandle creator);

    // Hands `outcome` to the waiting checkout. False, leaving `outcome`
    // alone, when the creation was abandoned or the checkout stopped
    // waiting: the caller then drops it.
    bool deliver(Outcome& outcome);

    // The factory's task is gone without an outcome (destroyed before it
    // ended): the checkout wakes and finds none. Nothing after deliver().
    void withdraw() noexcept;

    // Ends the creation as described above. Again: nothing happens.
    void abandon();

private:
    std::mutex mutex_;
    OneshotSender<Outcome> to_checkout_;
    TaskHandle creator_;
    bool abandoned_ = false;
};

}  // namespace zun::core
