#pragma once
// What a closed pool may have to end by itself: the connections that are
// still checked out when it closes, and the CancelRequests still on their way
// to the server for them.
//
// Closing the pool drops its idle connections at once; a connection in use
// goes when it comes back. One whose operation nobody waits for any more (a
// cancelled awaitable, a transaction or COPY dropped while its statement
// runs) may never come back, on a server that never answers. So at the end
// of the close's bound (close_sync's wait, or the same time after the
// driver's drop) the pool ends those: end(Scope::GivenUp) stops the I/O task
// of every connection whose current checkout was given up, end(Scope::All)
// that of every connection still in use (after the driver's drop nothing can
// wait for any of them), and both stop the CancelRequests still in flight.
// From then on a checkout given up later is ended at once; a CancelRequest
// sent later is neither tracked nor ever stopped by a later end (a second
// close_sync, the driver's drop), since the statement it stops still runs
// on the server whatever becomes of the connection: it runs to its own
// limit.
//
// Any thread; one short lock, never held while a task is stopped.

#include "core/runtime/runtime.hpp"
#include "core/runtime/task_handle.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zun::core {

class ConnectionLease;

class LeftoverWork : public std::enable_shared_from_this<LeftoverWork> {
public:
    enum class Scope : std::uint8_t { GivenUp, All };

    // A connection the pool has just opened.
    void admit(const std::shared_ptr<ConnectionLease>& lease);
    // A CancelRequest's task, stopped by the first end(). One that comes
    // after it is not kept, and runs to its own limit (see
    // cancel_query.hpp): it may be for a statement that close_sync left
    // running, an operation still awaited then and cancelled later, which
    // only the request stops on the server.
    void track_cancel(TaskHandle task) noexcept;
    // Whether a checkout given up now is to be ended at once.
    bool ended() const noexcept;
    // Whether a CancelRequest sent before the end is still on its way.
    bool cancelling() const noexcept;

    // Ends, now, what `scope` names and every CancelRequest in flight sent
    // before the first end, and from now on every checkout given up;
    // returns the tasks it stopped.
    std::vector<TaskHandle> end(Scope scope);
    // end(Scope::All) after `bound`, from a task on the process's runtime
    // that holds this object only. Nothing is spawned (and no runtime built)
    // when nothing is left to end. Throws when the task cannot be started.
    void end_all_after(std::chrono::nanoseconds bound);

private:
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<ConnectionLease>> leases_;
    std::vector<TaskHandle> cancels_;
    bool ended_ = false;
};

}  // namespace zun::core
