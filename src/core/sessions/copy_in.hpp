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

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// What the calls on a COPY report after a call on it was given up (Ctrl-C,
// or the cancel of an awaited write that had handed something over). Before
// its end reached the connection, giving it up aborted it: nothing of it is
// stored. After its end was sent on a COPY that commits there, the request
// to cancel it may have come too late: nobody can say whether it committed.
inline constexpr std::string_view kCopyGivenUp =
    "COPY already finished: a call on it was interrupted or cancelled, which gave it up: the server stored none of "
    "its rows";
inline constexpr std::string_view kCopyOutcomeUnknown =
    "COPY interrupted: the call was given up after the COPY's end was sent, so the outcome is unknown: the server "
    "may have stored its rows";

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
    // How a step given up by its call left the COPY (see kCopyGivenUp),
    // which its later writes and finish report. Only while holding the
    // mutex.
    enum class GivenUp : std::uint8_t { no, nothing_stored, outcome_unknown };
    std::atomic<GivenUp> given_up{GivenUp::no};
    // Only while holding the mutex. Set by the finish that took the session,
    // right before it sends the COPY's end, when that end commits the rows:
    // a call given up from then on cannot tell what the server did.
    bool end_sent_commits = false;
    // Set without the lock by the cancel of an awaited write that had handed
    // part of its chunk over, which may come after that write ended: the
    // COPY is given up at its next step, whichever that is.
    std::atomic<bool> write_cancelled{false};
    // Only while holding the mutex: the outcome of an awaited finish, kept
    // for a later finish when the awaitable was cancelled (`finish_cell`)
    // before its caller got it.
    std::optional<QueryOutcome> kept_finish;
    std::shared_ptr<CancelCell> finish_cell;
};

using CopyInStatePtr = std::shared_ptr<CopyInState>;

// On a checkout of its own: CopyIn, or the error ("pool error: " and the
// cause chain of a failed checkout, which then goes back to the pool;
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
//
// With `cell` (an awaited write's), a cancel that comes before the write
// has handed anything over leaves the COPY open and the write undone
// ("cancelled"); one that comes later gives the COPY up (CopyFail): the
// write stops at its next slice, or, when it has ended, the COPY's next
// step (or the task the cancel spawns) drops the session first.
boost::asio::awaitable<QueryOutcome> copy_in_write(CopyInStatePtr state, Bytes data,
                                                   std::shared_ptr<CancelCell> cell = nullptr);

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
    // Some of the data went to the sink here (with `done`: all of it).
    // Dropping `rest` unrun would leave the COPY open with the write cut
    // short, so it must run (or, given up, give the COPY up).
    bool started = false;
};
// `cell` as for copy_in_write, armed here once anything is handed over.
CopyInWriteStart copy_in_write_now(CopyInStatePtr state, Bytes data, std::shared_ptr<CancelCell> cell = nullptr);

// For a blocking write whose thread learnt of a Ctrl-C only once its chunk
// had gone (in part or whole) to the sink: gives the COPY up at once when
// the state's lock is free (true); false otherwise, for copy_in_give_up.
bool copy_in_give_up_now(const CopyInStatePtr& state);
boost::asio::awaitable<void> copy_in_give_up(CopyInStatePtr state);

// Completes the COPY: RowsAffected with the server's count, "COPY already
// finished", or the error. The session is gone afterwards either way. A
// finish given up by its blocking call once the end was sent leaves the
// outcome unknown (kCopyOutcomeUnknown, for a COPY that commits at its end).
// With `cell` (an awaited finish's, which runs to its end whatever becomes
// of its awaitable), the outcome is kept, and a later finish gets it when
// that awaitable was cancelled before its caller got it. With `commit_sent`
// (a blocking finish's), set right before an end that commits goes out: the
// call, given up, can tell whether it was given up after that, without
// waiting for the operation to unwind (which may end on another thread).
boost::asio::awaitable<QueryOutcome> copy_in_finish(CopyInStatePtr state, std::shared_ptr<CancelCell> cell = nullptr,
                                                    std::shared_ptr<std::atomic<bool>> commit_sent = nullptr);

// Drops the session, if any, which aborts the COPY.
boost::asio::awaitable<void> copy_in_abort(CopyInStatePtr state);

// The same at once when the state's lock is free (true); false otherwise,
// for copy_in_abort.
bool copy_in_abort_now(const CopyInStatePtr& state);

}  // namespace zun::core
