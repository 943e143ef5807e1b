#pragma once
// Operations that hand their one outcome over through a one-shot channel:
// the detached tasks behind the awaitable methods of PgTransaction and
// PgCopyIn. The task is spawned before any Python object exists and runs to
// its end whether or not anybody waits for the outcome; when the receiving
// end is gone by then, the outcome is dropped here, on the runtime (which
// aborts a COPY that nobody will drive). A failure that escapes the
// operation drops the sender unsent, which the receiver sees as an empty
// value.

#include "common/oneshot.hpp"
#include "core/outcomes/query_outcome.hpp"
#include "core/runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace zun::core {

using OutcomeSender = OneshotSender<QueryOutcome>;
using OutcomeReceiver = OneshotReceiver<QueryOutcome>;

inline std::pair<OutcomeSender, OutcomeReceiver> make_outcome_channel() { return make_oneshot<QueryOutcome>(); }

// Runs `operation` and sends its outcome.
inline boost::asio::awaitable<void> deliver_outcome(boost::asio::awaitable<QueryOutcome> operation,
                                                    OutcomeSender sender) {
    QueryOutcome outcome = co_await std::move(operation);
    (void)sender.send(std::move(outcome));
}

// Spawns `operation` on `runtime` and returns the end its outcome arrives
// at. The operation must own everything it uses.
inline OutcomeReceiver spawn_outcome_task(Runtime& runtime, boost::asio::awaitable<QueryOutcome> operation) {
    auto [sender, receiver] = make_outcome_channel();
    runtime.spawn(deliver_outcome(std::move(operation), std::move(sender)));
    return std::move(receiver);
}

}  // namespace zun::core
