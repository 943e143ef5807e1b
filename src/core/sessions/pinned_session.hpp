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
// release to that COPY's end, while commit and rollback end such a COPY
// before their command. Every operation locks the slot and empties it
// as soon as it holds the lock.

#include "common/result.hpp"
#include "core/operations/interrupt_arm.hpp"
#include "core/outcomes/driver_error.hpp"
#include "core/pool/pool.hpp"
#include "core/outcomes/query_outcome.hpp"
#include "core/sessions/session_slot.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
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

// The error of any operation that finds its pin empty: the interrupted
// error (kind Connection) for a pin an interrupted call gave up, else the
// finished error (kind Programming).
DriverError transaction_finished_error(const SessionSlot& slot);
QueryOutcome transaction_finished_outcome(const SessionSlot& slot);

// Arms a statement about to run on the pin (the slot locked and holding its
// checkout) for the cancel of an interruptible blocking call: a call given
// up while it runs gives the pin up with it (SessionSlot::interrupt).
inline auto arm_pinned(SessionSlot& slot) {
    return InterruptScope(*slot.checkout(), [&slot]() noexcept { slot.interrupt(); });
}

// For a command that waits before it holds the pin's lock, or before its
// statement runs (commit, rollback, savepoint rollback and release, which
// end the COPYs open on the pin first): a blocking call given up anywhere
// in it gives the pin up, as one given up while its statement runs does.
// Half done, such a command leaves the pin in no state its caller could
// rely on (a rollback that was asked for and did not happen, a COPY ended
// and its command not sent). The slot is marked: the checkout, if it is
// still there, is discarded as soon as the lock is free
// (SessionSlot::interrupt_unlocked), which ends the server's block, and
// later operations fail with the interrupted error. It arms no
// CancelRequest: while it waits it runs no statement of its own (its
// command arms its own).
inline auto give_up_pin_if_interrupted(SessionSlot& slot) {
    return InterruptScope([] { return CancelTarget{}; }, [&slot]() noexcept { slot.interrupt_unlocked(); });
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
// Interruptible in all its waits (give_up_pin_if_interrupted).
boost::asio::awaitable<QueryOutcome> finish_pinned(SessionSlotPtr slot, std::string_view command);

// Empties the slot and releases its checkout; never fails, nothing to do on
// an empty slot.
boost::asio::awaitable<void> release_conn(SessionSlotPtr slot);

// The ordinal of psycopg's TransactionStatus for the pin, from the last
// ReadyForQuery: 0 idle or finished, 2 in a block, 3 in a failed block, 4 a
// connection whose I/O task has ended, an unknown status byte, or a pin an
// interrupted call gave up. After a COPY that ended without its answer read
// to the end, and with none open, it first waits for the ReadyForQuery of a
// lone Sync.
boost::asio::awaitable<std::uint8_t> pinned_status(SessionSlotPtr slot);

}  // namespace zun::core
