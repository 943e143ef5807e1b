#pragma once
// The one credential refresh in flight for a state, and everybody waiting
// for its end. The caller that finds no refresh in flight leads one (it, or
// a blocking-pool thread on its behalf, calls the provider); every later
// caller waits for the same end instead of calling again: a blocking caller
// on its own thread, an operation task without holding any thread at all.
// So one driver's provider that never returns holds at most one thread.
//
// The flight's lock is held only to record the end or a waiter, never while
// a waiter is woken (a blocking waiter is notified, a task's completion is
// posted to its own executor).

#include "common/oneshot.hpp"
#include "common/result.hpp"
#include "core/credentials/credential.hpp"
#include "core/runtime/block_interrupt.hpp"
#include "core/runtime/cancel_cell.hpp"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zun::core {

using RefreshResult = Result<void, CredentialFailure>;

class RefreshFlight {
public:
    // How the refresh ended, as its waiters learn it.
    struct End {
        // The leader's result: success, or the provider's failure. Success,
        // too, when the driver was closed meanwhile: the waiter then looks
        // at the state.
        RefreshResult result;
        // The call gave no answer of the provider's (an exception that is no
        // failure ended it, or the leader went away first): nothing was
        // recorded, and a waiter asks again. `result` then holds the escape,
        // which belongs to the leader alone.
        bool again = false;
    };

    RefreshFlight() = default;
    RefreshFlight(const RefreshFlight&) = delete;
    RefreshFlight& operator=(const RefreshFlight&) = delete;

    // Records the end and wakes every waiter. The first call decides; later
    // ones do nothing.
    void finish(End end);

    // Blocks the calling thread until the end. Asks `interrupt` (when given)
    // every kInterruptPollPeriod whether to give up, and throws
    // BlockInterrupted on its yes.
    End wait(BlockInterrupt* interrupt);

    // Waits for the end without blocking a thread. Nothing when `cell` (if
    // given) is cancelled, which ends the wait at once; an asio cancellation
    // of the waiting task throws system_error(operation_aborted).
    static boost::asio::awaitable<std::optional<End>> wait_async(std::shared_ptr<RefreshFlight> flight,
                                                                std::shared_ptr<CancelCell> cell);

private:
    // Forgets one task's wait: its receiver then sees the sender gone.
    void drop_waiter(std::uint64_t id);

    std::mutex mutex_;
    std::condition_variable ended_;
    std::optional<End> end_;
    std::uint64_t next_waiter_ = 0;
    std::vector<std::pair<std::uint64_t, OneshotSender<End>>> waiters_;
};

}  // namespace zun::core
