#pragma once
// Opening, finishing and releasing a pinned connection (PgTransaction).
//
// begin_session takes a checkout and sends BEGIN; pin_session takes one and
// sends nothing. finish_pinned sends COMMIT or ROLLBACK and always returns
// the checkout to the pool (a connection whose command failed is judged at
// its next checkout). release_pinned decides by what the server last
// reported, not by the SQL that was sent: 'I' goes back with nothing sent,
// 'T' or 'E' gets a ROLLBACK first, anything else (or a connection whose
// I/O task has ended) is discarded; a COPY still open on the pin defers the
// release of a dropped transaction to that COPY's end, while commit,
// rollback and a release asked for end such a COPY before their command.
// Every operation locks the slot and empties it as soon as it holds the
// lock.

#include "common/result.hpp"
#include "core/operations/interrupt_arm.hpp"
#include "core/outcomes/driver_error.hpp"
#include "core/pool/pool.hpp"
#include "core/outcomes/query_outcome.hpp"
#include "core/sessions/session_slot.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zun::core {

inline constexpr std::string_view kTransactionFinished = "transaction already finished";
inline constexpr std::string_view kCommit = "COMMIT";
inline constexpr std::string_view kRollback = "ROLLBACK";
// What a commit that could not commit reports, after "transaction rolled
// back: ".
inline constexpr std::string_view kFailedBeforeCommit =
    "an earlier statement in it failed, so the server answered COMMIT with ROLLBACK";
inline constexpr std::string_view kCopyOpenAtCommit =
    "a COPY was still open on it at the commit; the COPY was aborted and the transaction rolled back";
// What a commit reports that had to end a COPY on a pin with no block open:
// nothing was rolled back, the pin's earlier statements are committed.
inline constexpr std::string_view kCopyAbortedAtCommit =
    "COPY aborted: a COPY was still open on the pin at the commit and was aborted; no transaction block was "
    "open, so the pin's earlier statements stay committed";
inline constexpr std::string_view kTransactionInterrupted =
    "transaction interrupted: a blocking call on it was given up, its connection was closed and the server rolled "
    "the transaction back";
// After a commit given up once its COMMIT was sent: the request to cancel it
// may have come too late, so nobody can say whether it committed.
inline constexpr std::string_view kCommitOutcomeUnknown =
    "transaction interrupted: the call was given up after COMMIT was sent, so the outcome is unknown: the server "
    "may have committed the transaction";

// The error of any operation that finds its pin empty: the interrupted
// error (kind Connection) for a pin an interrupted call gave up, which says
// the outcome is unknown when that call was a commit whose COMMIT had been
// sent; else the finished error (kind Programming).
DriverError transaction_finished_error(const SessionSlot& slot);
QueryOutcome transaction_finished_outcome(const SessionSlot& slot);

// Arms a statement about to run on the pin (the slot locked and holding its
// checkout) for the cancel of an interruptible blocking call: a call given
// up while it runs gives the pin up with it (SessionSlot::interrupt).
inline auto arm_pinned(SessionSlot& slot) {
    return InterruptScope(*slot.checkout(), [&slot]() noexcept { slot.interrupt(); });
}

// For a command that waits before it holds the pin's lock, or before its
// statement runs (commit, rollback, release, savepoint rollback and
// release, which end the COPYs open on the pin first): a blocking call
// given up anywhere in it gives the pin up, as one given up while its
// statement runs does. Half done, such a command leaves the pin in no state
// its caller could rely on (a rollback that was asked for and did not
// happen, a COPY ended and its command not sent). The slot is interrupted,
// unless another finish or release took the connection out meanwhile, whose
// outcome stands: the checkout, if it is still there, is discarded as soon
// as the lock is free (SessionSlot::interrupt_unless_finished), which ends
// the server's block, and later operations fail with the interrupted
// error. While it waits, what it waits for runs on the pin's connection
// (another thread's COPY or statement): the call's CancelRequest goes
// there, for whatever was handed to the connection by then, through the
// slot as its gate. Its own command, and a COPY it ends, arm their own.
inline auto give_up_pin_if_interrupted(const SessionSlotPtr& slot) {
    return InterruptScope(
        [&slot] {
            CancelTarget target = slot->cancel_target();
            target.start = StatementStart::submitted;
            target.gate = slot;
            return target;
        },
        [&slot]() noexcept { (void)slot->interrupt_unless_finished(); });
}

// A new slot holding a checkout inside a transaction block, or the error:
// a failed checkout is the pool error with its causes (kind Connection); a
// failed BEGIN is the client error, and the checkout goes back to the pool.
boost::asio::awaitable<Result<SessionSlotPtr, DriverError>> begin_session(Pool pool);

// A new slot holding a checkout, nothing sent; a failed checkout as above.
boost::asio::awaitable<Result<SessionSlotPtr, DriverError>> pin_session(Pool pool);

// Runs `command` ("COMMIT" or "ROLLBACK") and returns the checkout to the
// pool: Nothing, the client error, or the finished error for an empty slot.
// A ROLLBACK of a pin an interrupted call gave up is Nothing: the server
// ended that transaction when its connection closed. Every COPY still open
// on the pin is ended first (see end_open_copies.hpp). A COMMIT that does
// not commit is an error (kind Other): one the server answers with
// ROLLBACK (a failed statement left the block failed), and one that had to
// end a COPY, which sends ROLLBACK instead (on a pin with no block open it
// says that the COPY was aborted, since nothing else was rolled back).
// Interruptible in all its waits (give_up_pin_if_interrupted). With
// `commit_sent` (a blocking commit's), set right before a COMMIT goes out:
// the call, given up, can tell whether it was given up after that, without
// waiting for the operation to unwind (which may end on another thread).
boost::asio::awaitable<QueryOutcome> finish_pinned(SessionSlotPtr slot, std::string_view command,
                                                   std::shared_ptr<std::atomic<bool>> commit_sent = nullptr);

// Empties the slot and releases its checkout; never fails, nothing to do on
// an empty slot. A COPY open on the pin keeps the connection until it ends
// (the release of a dropped PgTransaction, whose COPY may go on).
boost::asio::awaitable<void> release_conn(SessionSlotPtr slot);

// The same, asked for by the caller (release_sync): every COPY still open on
// the pin is ended first, as a commit or rollback ends it, so that a
// release from the thread that drives the COPY never waits behind work that
// waits for that COPY. Interruptible in all its waits.
boost::asio::awaitable<void> release_session(SessionSlotPtr slot);

// The ordinal of psycopg's TransactionStatus for the pin, from the last
// ReadyForQuery, read without the pin's lock: 0 idle or finished, 2 in a
// block, 3 in a failed block, 4 a connection whose I/O task has ended, an
// unknown status byte, or a pin an interrupted call gave up.
std::uint8_t pinned_status_now(const SessionSlot& slot);

// Only while holding the pin's lock, before a command is sent on it: once
// no COPY is open on the pin and one ended there without its answer read
// to the end (closed, dropped or aborted early), waits until that answer
// has been read. The command could otherwise reach the server before the
// COPY's ReadyForQuery, at which a transaction-mode pooler hands the server
// session on (outside a block) and loses the command's answer. Sends
// nothing; the caller checks its arm, which a Ctrl-C during the wait gives
// up, before it uses the checkout.
boost::asio::awaitable<void> settle_copy_end_locked(SessionSlot& slot);

// After a COPY that ended without its answer read to the end, with none
// open, the status it left may still be on its way: when the pin's lock is
// free, the lock, held for settled_pinned_status; nullopt otherwise (the
// status is read at once, and the work holding the lock reads that answer
// anyway).
std::optional<AsyncMutexGuard> lock_to_settle_copy_end(SessionSlot& slot);

// Waits until every answer asked for on the pin locked by `guard` has been
// read, then reads the status as pinned_status_now does.
boost::asio::awaitable<std::uint8_t> settled_pinned_status(SessionSlotPtr slot, AsyncMutexGuard guard);

}  // namespace zun::core
