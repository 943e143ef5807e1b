#pragma once
// The lock of a pin taken by a command that ends the COPYs left open on it
// (commit, rollback, release_sync, savepoint rollback, savepoint release; see
// open_pinned_copy.hpp).
//
// The COPYs open when the command is called are ended before its wait for
// the lock: an operation ahead of it may hold the lock while its answer
// waits behind such a COPY on the connection, and nobody may ever drive
// that COPY to its end. Those started meanwhile are ended once the lock is
// held, before the command sends anything. A finished pin's COPY is left
// alone: a release left it the connection.

#include "common/async_mutex.hpp"
#include "core/sessions/open_pinned_copy.hpp"
#include "core/sessions/session_slot.hpp"

#include <boost/asio/awaitable.hpp>

namespace zun::core {

struct EndedCopies {
    bool any = false;              // some COPY was still open and was ended
    bool aborted_copy_in = false;  // among them a COPY FROM STDIN, its rows discarded
};

struct PinLockedCopiesEnded {
    AsyncMutexGuard guard;
    EndedCopies ended;
};

// Locks the slot, ending every COPY open on the pin before and after the
// wait; `by` is the command, which the COPY objects report.
boost::asio::awaitable<PinLockedCopiesEnded> lock_ending_open_copies(SessionSlot& slot, CopyEndedBy by);

}  // namespace zun::core
