#pragma once
// The pinned connection of one PgTransaction and what orders the work on it.
//
// A SessionSlot holds the checkout under an asynchronous first-in-first-out
// mutex: every operation on the pin locks it for its whole exchange with the
// server, so the statements of two operations never interleave on the
// connection. Empty means finished; the operation that finishes the pin
// (commit, rollback, release) takes the checkout out as soon as it holds the
// lock, and nothing ever puts one back.
//
// A COPY started on the pin holds a PinnedCopyMark instead of the lock, so
// the pin's other operations go on while the COPY is open (they are ordered
// behind it on the connection). The marks are counted: a release that finds
// a COPY still open does not hand the connection back to the pool in the
// middle of it, but leaves it to the last mark, which releases it once that
// COPY is over (see defer_release).
//
// The marks also keep track of the COPY objects, for the pin's commit and
// rollback, which end every COPY still open before their command (see
// open_pinned_copy.hpp), and of COPYs that ended without their answer read
// to the end, after which the server's new status is still on its way.
//
// A blocking call on the pin that is given up (Ctrl-C) while its statement
// runs gives the pin up with it (interrupt): the statement may still be
// running, or the CancelRequest sent for it may land on a later statement,
// so the connection serves nothing more and is discarded, which also ends
// the server's transaction. The slot remembers why it is empty. A call
// given up without the lock (a COPY step on the pin, or a command still
// waiting for the lock or for a COPY to end) marks the slot and leaves the
// discard to a task that takes the lock (interrupt_unlocked): at once
// unless an operation holds it, so the server ends the block and lets its
// locks go without waiting for a later call on the pin. A command given up
// while it waits its turn (the commands that end the open COPYs first)
// also cancels whatever runs on the pin meanwhile, another thread's work
// included: the slot is the gate of that request (let_cancel_through), and
// neither cancels nor marks anything once a finish or release has taken the
// checkout out, whose outcome then stands.

#include "common/async_mutex.hpp"
#include "core/operations/interrupt_arm.hpp"
#include "core/pool/pooled_client.hpp"
#include "core/sessions/open_pinned_copy.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zun::core {

class SessionSlot final : public CancelGate, public std::enable_shared_from_this<SessionSlot> {
public:
    explicit SessionSlot(PooledClient checkout);
    SessionSlot(const SessionSlot&) = delete;
    SessionSlot& operator=(const SessionSlot&) = delete;

    AsyncMutex& mutex() noexcept { return mutex_; }

    // Only while holding mutex(): the checkout, empty once the pin is
    // finished or interrupted.
    std::optional<PooledClient>& checkout() noexcept {
        discard_if_interrupted();
        return checkout_;
    }

    // Only while holding mutex(): takes the checkout out for good.
    std::optional<PooledClient> take() noexcept;

    // Any thread: whether a commit, rollback or release has taken the
    // checkout out. Without the lock only a hint: it may be set just after.
    bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }

    // Only while holding mutex(): marks the slot and discards its checkout.
    void interrupt() noexcept {
        interrupted_.store(true, std::memory_order_release);
        discard_if_interrupted();
    }

    // Any thread, without the lock: marks the slot, and a task on the
    // runtime discards the checkout once it holds the lock. Should no task
    // start, the next holder of the lock discards it.
    void interrupt_unlocked() noexcept;

    // Any thread, without the lock: interrupt_unlocked, unless a finish or
    // release has taken the checkout out already, whose outcome then
    // stands. Whether the slot is interrupted now.
    bool interrupt_unless_finished() noexcept;

    // The pin was given up by an interrupted call, not finished.
    bool interrupted() const noexcept { return interrupted_.load(std::memory_order_acquire); }

    // The call given up was a commit whose COMMIT had been sent: the server
    // may have committed before the connection was given up.
    void mark_commit_given_up() noexcept { commit_given_up_.store(true, std::memory_order_release); }
    bool commit_given_up() const noexcept { return commit_given_up_.load(std::memory_order_acquire); }

    // Any thread, without mutex(): the pinned connection as it last reported
    // itself, for a status read that must not wait behind the pin's work
    // (which may wait behind a COPY only the reading thread would drive).
    struct LastReport {
        bool pinned = false;  // the slot still holds its checkout
        bool closed = false;  // its I/O task has ended
        char ready_status = 'I';
    };
    LastReport last_report() const noexcept;

    // The CancelRequest of the pin's connection, with the ticket of the
    // checkout the slot was made with; no gate.
    const CancelTarget& cancel_target() const noexcept { return cancel_target_; }

    // For a hook armed by a command that waits its turn for the pin: lets
    // the request through, and interrupts the slot in the same step, only
    // while no finish or release has taken the checkout out, so that a
    // request never reaches a connection that may serve anyone else.
    bool let_cancel_through() noexcept override { return interrupt_unless_finished(); }

    // Any thread: nobody waits for the pin any more (its object is gone),
    // so a closed pool does not wait for its connection past the close's
    // bound (see give_up_ticket.hpp). A COPY still open on the pin is still
    // used (its object, or an awaited step of it, outlives the pin's): the
    // connection is given up once the last such COPY ends, by its mark.
    void give_up() noexcept;

    // For a release: gives the checkout back when no COPY is open on the
    // pin; otherwise keeps it until the last open COPY ends, at which point
    // that COPY's mark releases it (release_pinned on the runtime).
    std::optional<PooledClient> defer_release(PooledClient checkout) noexcept;

    // The objects of the COPYs open on the pin. Any thread; only under
    // mutex() is none started meanwhile.
    std::vector<std::shared_ptr<OpenPinnedCopy>> open_copies();

    // Only while holding mutex(): true, once, when no COPY is open on the pin
    // and one ended without its answer read to the end (aborted, closed
    // early, dropped). Its ReadyForQuery, and with it the server's status
    // after the COPY (a block that its CopyFail or a late error failed), may
    // still be on its way, and nothing else waits for it.
    bool take_unsettled_copy_end() noexcept;
    // The same question, leaving the mark for the one who settles it.
    bool has_unsettled_copy_end() const noexcept;

private:
    friend class PinnedCopyMark;

    void discard_if_interrupted() noexcept;
    // For an interrupt without the lock: the task that discards the
    // checkout once it holds the lock.
    void discard_when_free() noexcept;

    AsyncMutex mutex_;
    const CancelTarget cancel_target_;
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> commit_given_up_{false};

    struct TrackedCopy {
        std::uint64_t mark;
        std::weak_ptr<OpenPinnedCopy> copy;
    };

    // Under a short lock of their own, never held across a wait: the
    // checkout's presence (changed only by a holder of mutex(), read by
    // last_report without it), the decision between a cancel let through
    // and a checkout taken out, and the COPY marks, their objects and the
    // checkout a release left to them.
    mutable std::mutex state_mutex_;
    std::optional<PooledClient> checkout_;
    std::size_t open_copies_ = 0;
    std::optional<PooledClient> deferred_;
    std::vector<TrackedCopy> tracked_;
    std::uint64_t last_mark_ = 0;
    bool unsettled_copy_end_ = false;
    bool give_up_after_copies_ = false;
};

using SessionSlotPtr = std::shared_ptr<SessionSlot>;

// What a COPY started on a pin holds for its connection: a handle on the
// slot, never its lock. Made while the slot is locked and holds a checkout.
class PinnedCopyMark {
public:
    explicit PinnedCopyMark(SessionSlotPtr slot);
    PinnedCopyMark(PinnedCopyMark&& other) noexcept = default;
    PinnedCopyMark& operator=(PinnedCopyMark&&) = delete;
    PinnedCopyMark(const PinnedCopyMark&) = delete;
    PinnedCopyMark& operator=(const PinnedCopyMark&) = delete;
    ~PinnedCopyMark();

    SessionSlot& slot() const noexcept { return *slot_; }
    // The CancelRequest of the pin's connection, for the COPY's steps.
    const CancelTarget& cancel_target() const noexcept { return slot_->cancel_target(); }

    // How the COPY's object names the `command` on its pin that ended it
    // (see CopyEndedBy).
    CopyEndedBy ended_by(CopyEndedBy command) const noexcept {
        if (block_open_ || command == CopyEndedBy::finish || command == CopyEndedBy::release) return command;
        return CopyEndedBy::savepoint_without_block;
    }

    // The object the COPY belongs to, which the pin's commit and rollback
    // end while it is open. Set once, while the slot is still locked by the
    // COPY's start.
    void track(std::weak_ptr<OpenPinnedCopy> copy);

    // The server's status after this COPY is recorded already, or cannot
    // differ from the one before it (its answer was read to its end, or to
    // the end of its rows): its end leaves nothing to wait for.
    void settle() noexcept { settled_ = true; }

    // Whether a transaction block was open on the pin when the COPY began:
    // without one, the COPY's end commits its rows.
    bool block_open() const noexcept { return block_open_; }

private:
    SessionSlotPtr slot_;
    std::uint64_t id_ = 0;
    bool settled_ = false;
    // A COPY neither opens nor closes a transaction block: whether one is
    // open on the pin is the same from the COPY's start to its end.
    bool block_open_ = false;
};

}  // namespace zun::core
