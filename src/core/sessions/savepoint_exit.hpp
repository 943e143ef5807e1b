#pragma once
// The exit of a savepoint's block on a pin: a rollback to the savepoint or
// its release, as a nested block's end sends them (Django's atomic). A COPY
// left open on the pin would hold such a command back for ever when its
// caller's own thread is the one that could end it (an exception raised
// while its rows were written keeps the COPY alive in the traceback while
// the inner block exits), so the COPYs open on the pin are ended first, as
// for a commit (end_open_copies.hpp). A COPY begun after the savepoint, as
// every COPY open then was (setting a savepoint waits behind an open COPY),
// is part of what the rollback undoes anyway.
//
// Setting a savepoint ends nothing: it waits behind an open COPY like any
// statement (exec_on_pinned).

#include "core/outcomes/query_outcome.hpp"
#include "core/sessions/savepoint_sql.hpp"
#include "core/sessions/session_slot.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace zun::core {

inline constexpr std::string_view kCopyOpenAtRelease =
    "savepoint not released: a COPY was still open on the transaction and was aborted, which leaves the "
    "transaction block failed until it is rolled back";
// The same on a pin with no block open: the abort failed nothing, and only
// the COPY's own rows were discarded.
inline constexpr std::string_view kCopyAbortedAtRelease =
    "COPY aborted: a COPY was still open on the pin at the savepoint release and was aborted; no transaction "
    "block was open, so the pin's earlier statements stay committed";

// `command` is RollbackTo or Release. Nothing, the finished error, the
// client error, or (kind Other) kCopyOpenAtRelease for a release that had
// to abort a COPY FROM STDIN: the abort failed the block, so a RELEASE
// could only be refused, and none is sent (kCopyAbortedAtRelease on a pin
// with no block open, where no savepoint can exist either). Interruptible
// in all its waits, giving the pin up (give_up_pin_if_interrupted).
boost::asio::awaitable<QueryOutcome> exit_savepoint(SessionSlotPtr slot, SavepointCommand command, std::string name);

}  // namespace zun::core
