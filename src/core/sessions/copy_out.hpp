#pragma once
// COPY TO STDOUT sessions and the steps of a PgCopyOut.
//
// A CopyOutSession is one COPY in flight: what keeps its connection and the
// stream of its data. A CopyOutState is the shared record behind one
// PgCopyOut: an asynchronous first-in-first-out mutex around the session,
// present until the COPY reaches its end, fails or is closed. Ending a
// session early makes the connection read and discard the rest of the
// COPY's answer. On a checkout of its own the COPY is also stopped on the
// server (end_copy_out): its connection then serves the next call as soon
// as the server has stopped, not once it has produced every row. On a pin
// nothing is sent for it: a cancel would fail the pin's transaction block.

#include "common/async_mutex.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"
#include "core/sessions/conn_keepalive.hpp"
#include "core/outcomes/driver_error.hpp"
#include "core/pool/pool.hpp"
#include "core/sessions/session_slot.hpp"
#include "wire/statements/copy_out.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zun::core {

// What a pull reports after a savepoint exit on the COPY's pin ended it: the
// transaction goes on, so a reader must not take the rows it got for all.
inline constexpr std::string_view kCopyOutEndedBySavepointRollback =
    "COPY already finished: its transaction was rolled back to a savepoint while it was open, which ended it "
    "before all its rows were read";
inline constexpr std::string_view kCopyOutEndedBySavepointRelease =
    "COPY already finished: a savepoint of its transaction was released while it was open, which ended it "
    "before all its rows were read";
inline constexpr std::string_view kCopyOutEndedBySavepointWithoutBlock =
    "COPY already finished: a savepoint command on its pin ended it while it was open, before all its rows were "
    "read; no transaction block was open";

// What a pull reports after an earlier pull was given up (Ctrl-C): the
// stream was cut, and ending quietly would pass what was read for all of it.
inline constexpr std::string_view kCopyOutInterrupted =
    "COPY already finished: a pull of it was interrupted, which ended it before all its rows were read";

struct CopyOutSession {
    // Declared first so that it is released last: see CopyInSession.
    ConnKeepalive keepalive;
    wire::CopyOutStream stream;
};

// Ends `session`, if any, before the end of its data: see the top. A
// cancelled COPY's checkout is held by the task that sends the
// CancelRequest until the server has taken it, so that the request cannot
// land on the statement of the connection's next holder; the pool then
// hands the connection on once the rest of the answer is read.
void end_copy_out(std::optional<CopyOutSession>& session) noexcept;

// One pull's outcome: the next payload, nullopt at the end, or the error.
using CopyOutStep = Result<std::optional<Bytes>, DriverError>;

struct CopyOutState final : OpenPinnedCopy {
    explicit CopyOutState(CopyOutSession s) : session(std::move(s)) {}
    // The last handle gone (the object dropped) with the COPY open ends it.
    ~CopyOutState() { end_copy_out(session); }

    // Closes the COPY for a command on its pin: the rest of its rows is
    // read and dropped. After a commit or rollback the object's next pull
    // is its end (its transaction is over); after a savepoint exit it is
    // the error that says so. A COPY whose rows were all pulled, only its
    // end unread, was over already: its stream just ends.
    boost::asio::awaitable<LeftOpenCopyEnd> end_left_open(CopyEndedBy by) override;

    AsyncMutex mutex;
    // Only while holding the mutex. Empty (closed) once the COPY is over.
    std::optional<CopyOutSession> session;
    // Only while holding the mutex: the command on its pin that ended the
    // COPY, which its later pulls report after a savepoint exit.
    std::optional<CopyEndedBy> ended_by;
    // Only while holding the mutex: a pull was given up by its blocking
    // call, which ended the COPY; its later pulls report it.
    bool interrupted = false;

    // What a pull took but its call could not hand over (copy_out_keep):
    // the next pull's. Under a lock of its own, since the call that keeps
    // it holds the interpreter lock and must not wait for the COPY's.
    // `has_kept`, written under that lock, spares every other pull the lock.
    std::mutex kept_mutex;
    std::optional<CopyOutStep> kept;
    bool closed = false;
    std::atomic<bool> has_kept{false};
};

using CopyOutStatePtr = std::shared_ptr<CopyOutState>;

// On a checkout of its own; a failed checkout is the pool error with its
// causes, a refused statement the client error (the checkout goes back).
boost::asio::awaitable<Result<CopyOutStatePtr, DriverError>> start_copy_out_owned(Pool pool, std::string sql);

// On a pin, locking its slot only while the COPY starts; the finished error
// for a finished pin. The pin's commit, rollback, savepoint rollback and
// savepoint release end the COPY while it is open.
boost::asio::awaitable<Result<CopyOutStatePtr, DriverError>> start_copy_out_pinned(SessionSlotPtr slot,
                                                                                    std::string sql);

// One step: the next payload, nullopt at the end (or once closed), or the
// error. The end and an error close the state.
boost::asio::awaitable<CopyOutStep> copy_out_next(CopyOutStatePtr state);

// copy_out_next for a caller that must not wait (a thread holding the
// interpreter lock): the step it would make, when it needs no wait (the
// state's lock is free, and the next payload or the end has arrived or the
// COPY is over); otherwise nullopt, with nothing taken.
std::optional<CopyOutStep> copy_out_next_now(const CopyOutStatePtr& state);

// Gives `step`, which a pull took, back to the state for its next pull: the
// pull's call was interrupted once it had it. Never waits. Dropped once the
// COPY was closed.
void copy_out_keep(const CopyOutStatePtr& state, CopyOutStep step);

// Closes the state, dropping the session if any.
boost::asio::awaitable<void> copy_out_close(CopyOutStatePtr state);

// The same at once when the state's lock is free (true); false otherwise,
// for copy_out_close.
bool copy_out_close_now(const CopyOutStatePtr& state);

}  // namespace zun::core
