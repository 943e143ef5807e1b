#pragma once
// COPY FROM STDIN sessions and the operations of a PgCopyIn.
//
// A CopyInSession is one COPY in flight: what keeps its connection and the
// sink that carries its data. A CopyInState is the shared record behind one
// PgCopyIn: an asynchronous first-in-first-out mutex around the session,
// which is there from the start until the COPY is finished, closed or broken
// by a failed write. Dropping a session that was not finished aborts the
// COPY: the connection writes CopyFail and Sync, the server discards every
// row, and the connection stays usable.
//
// Every operation yields one QueryOutcome and never fails otherwise, so a
// blocking method runs it with block_on and an awaitable one as a task that
// sends the outcome through its one-shot channel.

#include "common/async_mutex.hpp"
#include "common/bytes.hpp"
#include "core/sessions/conn_keepalive.hpp"
#include "core/pool/pool.hpp"
#include "core/outcomes/query_outcome.hpp"
#include "core/runtime/cancel_cell.hpp"
#include "core/sessions/session_slot.hpp"
#include "wire/statements/copy_in.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zun::core {

inline constexpr std::string_view kCopyFinished = "COPY already finished";
// What a write or finish reports after a command on the COPY's pin ended it.
inline constexpr std::string_view kCopyEndedByFinish =
    "COPY already finished: its transaction was committed or rolled back while it was open, which aborted it";
inline constexpr std::string_view kCopyEndedByRelease =
    "COPY already finished: its transaction was released while it was open, which aborted it";
inline constexpr std::string_view kCopyEndedBySavepointRollback =
    "COPY already finished: its transaction was rolled back to a savepoint while it was open, which aborted it";
inline constexpr std::string_view kCopyEndedBySavepointRelease =
    "COPY already finished: a savepoint of its transaction was released while it was open, which aborted it";
inline constexpr std::string_view kCopyEndedBySavepointWithoutBlock =
    "COPY already finished: a savepoint command on its pin aborted it while it was open; no transaction block was "
    "open, so the pin's earlier statements stay committed";

// The most one hand-over to the sink is given: far above the sink's
// coalescing size, so every full slice goes out as a message of its own.
inline constexpr std::size_t kCopyInSliceBytes = 262144;

struct CopyInSession {
    // Declared first so that it is released last: the data stream ends (or
    // is aborted) before the connection is handed back or its pin's release
    // goes on.
    ConnKeepalive keepalive;
    wire::CopyInSink sink;
};

struct CopyInState final : OpenPinnedCopy {
    explicit CopyInState(CopyInSessionPtr s) noexcept : session(std::move(s)) {}

    // Aborts the COPY for a command on its pin (see open_pinned_copy.hpp).
    boost::asio::awaitable<LeftOpenCopyEnd> end_left_open(CopyEndedBy by) override;

    AsyncMutex mutex;
    // Only while holding the mutex. Empty once the COPY is over.
    CopyInSessionPtr session;
    // Only while holding the mutex: the command on its pin that ended the
    // COPY, which its later writes and finish report.
    std::optional<CopyEndedBy> ended_by;
};

using CopyInStatePtr = std::shared_ptr<CopyInState>;

// On a checkout of its own: CopyIn, or the error ("pool error: " and the
// pool's own text for a failed checkout, which then goes back to the pool;
// the client error of a refused statement). A cancel of `cell` (when given:
// the awaitable's) gives the checkout up, the COPY's own included, since
// nobody will drive a COPY whose start nobody receives; one that came before
// the checkout starts no COPY and ends "cancelled".
boost::asio::awaitable<QueryOutcome> start_copy_in_owned(Pool pool, std::string sql,
                                                         std::shared_ptr<CancelCell> cell = nullptr);

// On a pin, locking its slot only while the COPY starts: CopyIn, the
// finished error, or the client error (the pin keeps its checkout). The
// pin's commit, rollback, savepoint rollback and savepoint release end the
// COPY while it is open.
boost::asio::awaitable<QueryOutcome> start_copy_in_pinned(SessionSlotPtr slot, std::string sql);

// Sends `data` in slices of kCopyInSliceBytes, then flushes: Nothing, "COPY
// already finished" (with the reason when a command on its pin ended it),
// or the client error, after which the session is gone.
boost::asio::awaitable<QueryOutcome> copy_in_write(CopyInStatePtr state, Bytes data);

// A write tried on the calling thread first, for callers that must not
// wait (a thread holding the interpreter lock). When the state's lock is
// free and the COPY channel takes every slice and still has room after the
// flush, the write is over here and `done` holds its outcome, the same
// copy_in_write would have had. Otherwise `rest` is the remainder of that
// same write, to be run as copy_in_write would be: it holds the lock when
// it was taken here, and carries on from the first slice not handed over.
// Of the errors only "COPY already finished" is given here; a failed
// hand-over or flush, and the release of the session that follows it, is
// always the remainder's.
struct CopyInWriteStart {
    std::optional<QueryOutcome> done;
    std::optional<boost::asio::awaitable<QueryOutcome>> rest;
    // Some of the data went to the sink here: dropping `rest` unrun would
    // leave the COPY open with the write cut short, so it must run (or, given
    // up, give the COPY up).
    bool started = false;
};
CopyInWriteStart copy_in_write_now(CopyInStatePtr state, Bytes data);

// Completes the COPY: RowsAffected with the server's count, "COPY already
// finished", or the error. The session is gone afterwards either way.
boost::asio::awaitable<QueryOutcome> copy_in_finish(CopyInStatePtr state);

// Drops the session, if any, which aborts the COPY.
boost::asio::awaitable<void> copy_in_abort(CopyInStatePtr state);

// The same at once when the state's lock is free (true); false otherwise,
// for copy_in_abort.
bool copy_in_abort_now(const CopyInStatePtr& state);

}  // namespace zun::core
