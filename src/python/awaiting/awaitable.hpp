#pragma once
// PgAwaitable: what every awaitable method returns at once; asyncio treats it
// as a future (it has the members asyncio's Task, gather, wait_for, shield,
// wait and timeouts use), without being an asyncio.Future.
//
// Two ways an outcome reaches it:
// - slot mode: the operation's task stores the outcome in a ResultSlot shared
//   with the awaitable and posts the awaitable to its loop's LoopWaker; the
//   loop then runs _wake, which converts the outcome and runs the callbacks.
//   The loop is bound at creation. A query's rows that arrive ahead of the
//   outcome may come through the slot too (early_rows_to_loop): each wake
//   then makes the tuples of what has come, and the outcome only the rest.
// - receiver mode: the awaitable holds the receiving end of a one-shot
//   channel and its task never touches Python, so such a method needs no
//   running loop. A step finds a value already sent at once; when nothing is
//   there yet and someone must be woken, a watcher task is armed that moves
//   the outcome into a ResultSlot and wakes the loop as in slot mode.
//
// Outcomes are converted to Python objects on the loop thread only.

#include "common/oneshot.hpp"
#include "core/runtime/cancel_cell.hpp"
#include "core/operations/outcome_task.hpp"
#include "core/outcomes/query_outcome.hpp"
#include "core/operations/result_slot.hpp"
#include "python/awaiting/loop_waker.hpp"
#include "python/capi/py_class.hpp"
#include "python/conversions/marshal.hpp"
#include "wire/statements/early_rows.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zun::py {

using core::OutcomeReceiver;
using core::OutcomeSender;

// The handles an armed awaitable shares with the task that fills it.
struct SlotPair {
    std::shared_ptr<core::ResultSlot> slot;
    std::shared_ptr<core::CancelCell> cell;
    // A statement's: counted by its loop's waker from the awaitable's
    // creation until its outcome is taken (or it is cancelled or dropped).
    InFlight in_flight;
};

struct DoneCallback {
    PyRef callback;
    PyRef context;  // empty: none given
};

// What turns a fetch_models result into model instances on the loop thread.
struct ModelSpec {
    std::vector<std::string> names;
    std::string db_alias;
    PyRef model_cls;
};

struct AwaitableRecord {
    std::optional<OutcomeReceiver> receiver;
    std::vector<DoneCallback> callbacks;
    PyRef result;
    PyRef exception;
    std::optional<SlotPair> slot_pair;
    std::optional<ModelSpec> model_spec;
    // The tuples of the early rows taken so far; none until some come.
    std::unique_ptr<RowTuplesInPieces> pieces;
    PyRef loop;
    // The object whose method made this awaitable (a PgDriver, PgTransaction
    // or PgCopyIn), kept alive until the awaitable settles (done or
    // cancelled), as a bound method keeps its object. Each of them keeps its
    // driver: a driver nobody else holds is dropped, and its pool closed,
    // only once nothing waits on it; and a transaction or COPY nobody else
    // holds gives its connection up only once none of its operations is
    // awaited any more.
    PyRef owner;
    // Receiver mode: the cell the operation watches, if it has one (see
    // new_receiver_awaitable); a cancel marks it.
    std::shared_ptr<core::CancelCell> operation_cell;
    // How the tasks of this awaitable wake `loop`.
    std::shared_ptr<LoopWaker> waker;
    // add_done_callback calls while pending (saturating): whether a completing
    // step may move the value out or must keep it for result().
    std::uint32_t callback_registrations = 0;
    bool done = false;
    bool cancelled = false;
    bool future_blocking = false;
    std::uint8_t poll_count = 0;
    // Steps answered with a bare yield before a watcher is armed.
    std::uint8_t poll_budget = 0;
    // The process whose runtime runs the operation: a forked child's copy
    // of a pending awaitable can neither complete nor cancel it.
    std::uint32_t creator_pid = 0;
};

using AwaitableObject = PyInstance<AwaitableRecord>;

// The PgAwaitable class, created at first use and kept for the life of the
// process. Borrowed; nullptr with an exception set if it cannot be created.
PyTypeObject* awaitable_type_object();

// What a slot-mode task needs besides its operation: the slot to fill and
// how to wake the awaitable's loop afterwards.
struct SlotTaskSide {
    std::shared_ptr<core::ResultSlot> slot;
    std::shared_ptr<core::CancelCell> cell;
    PyRef awaitable;
    std::shared_ptr<LoopWaker> waker;
};

// Posts the awaitable to its loop's waker; the notification of run_into_slot.
struct WakeAwaitable {
    PyRef awaitable;
    std::shared_ptr<LoopWaker> waker;
    void operator()() { waker->post(std::move(awaitable)); }
};

// Where a query's rows go as they arrive, for the operation of `task`: into
// its slot, with the awaitable posted to its loop to make their tuples.
std::shared_ptr<wire::EarlyRows> early_rows_to_loop(const SlotTaskSide& task);

// A slot-mode awaitable bound to `loop` (the running loop the method looked
// up), with its task's side, keeping `owner` (the PgDriver whose method made
// it) alive until it settles. Empty object with an exception set on failure.
struct NewSlotAwaitable {
    PyRef object;
    SlotTaskSide task;
};
NewSlotAwaitable new_slot_awaitable(PyObject* owner, PyObject* loop, std::optional<ModelSpec> model_spec);

// A receiver-mode awaitable around `receiver`, keeping `owner` (the object
// whose method made it) alive until it settles. Needs no loop. A cancel
// marks `cell` (when given), which the operation watches to give its
// connection up. Empty with an exception set on failure (the receiver is
// then closed).
PyRef new_receiver_awaitable(PyObject* owner, OutcomeReceiver receiver,
                             std::shared_ptr<core::CancelCell> cell = nullptr);

// The running loop of `asyncio` (imported here), or empty with its error.
PyRef running_loop();

}  // namespace zun::py
