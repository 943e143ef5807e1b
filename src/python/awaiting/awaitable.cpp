#include "python/awaiting/awaitable.hpp"

#include "core/operations/run_into_slot.hpp"
#include "core/runtime/runtime.hpp"
#include "python/capi/arg_convert.hpp"
#include "python/conversions/call_with_str.hpp"
#include "python/conversions/marshal.hpp"
#include "python/capi/method_trampoline.hpp"
#include "python/capi/process_check.hpp"
#include "python/awaiting/spawn_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iterator>
#include <limits>
#include <utility>
#include <variant>

namespace zun::py {

namespace {

AwaitableRecord& record_of(PyObject* self) { return instance_of<AwaitableRecord>(self)->record; }
HoldFlag& hold_of(PyObject* self) { return instance_of<AwaitableRecord>(self)->hold; }

// ---- asyncio -------------------------------------------------------------------

// An interned text made once and kept (empty with the error set when it
// cannot be made): every awaitable statement looks asyncio and its running
// loop up by name.
PyRef interned_text(const char* text, PyObject*& kept) {
    if (kept == nullptr) kept = PyUnicode_InternFromString(text);
    return PyRef::borrow(kept);
}

PyObject* g_asyncio_text = nullptr;
PyObject* g_get_running_loop_text = nullptr;

// asyncio as the interpreter's module table holds it; imported only when it
// is not there yet.
PyRef import_asyncio() {
    PyRef name = interned_text("asyncio", g_asyncio_text);
    if (!name) return {};
    PyRef module = PyRef::steal(PyImport_GetModule(name.get()));
    if (module || PyErr_Occurred()) return module;
    return PyRef::steal(PyImport_Import(name.get()));
}

// asyncio.<name>, or empty with the error set.
PyRef asyncio_attr(const char* name) {
    PyRef asyncio = import_asyncio();
    if (!asyncio) return {};
    return PyRef::steal(PyObject_GetAttrString(asyncio.get(), name));
}

// Sets asyncio.CancelledError(), or RuntimeError "cancelled" when asyncio
// cannot give one.
void raise_cancelled() {
    PyRef type = asyncio_attr("CancelledError");
    PyRef error = type ? PyRef::steal(PyObject_CallNoArgs(type.get())) : PyRef();
    if (!error) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "cancelled");
        return;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

void raise_invalid_state(const char* text) {
    PyRef type = asyncio_attr("InvalidStateError");
    PyRef error = type ? call_with_str(text, type.get()) : PyRef();
    if (!error) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, text);
        return;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

// ---- converting an outcome ---------------------------------------------------------

constexpr const char* kDropped = "operation was dropped";
constexpr const char* kConsumed = "awaitable already consumed";

// The Python value of a slot's content, or empty with the exception set.
PyRef convert(AwaitableRecord& r, core::ResultSlot::Content content) {
    std::unique_ptr<RowTuplesInPieces> pieces = std::move(r.pieces);
    auto* outcome = std::get_if<core::QueryOutcome>(&content);
    if (outcome == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, kDropped);
        return {};
    }
    if (r.model_spec) {
        if (auto* rows = outcome->get_if<core::QueryOutcome::WireRows>()) {
            const ModelSpec& spec = *r.model_spec;
            return materialize_models(*rows, spec.names, spec.model_cls.get(), spec.db_alias);
        }
    }
    return result_into_py(std::move(*outcome), r.owner.get(), pieces.get());
}

// The slot's content; the early rows that came before it are made into
// tuples on the way, unless the outcome that came with them has no use for
// them.
core::ResultSlot::Content take_from_slot(AwaitableRecord& r) {
    std::vector<wire::RowSet> early;
    core::ResultSlot::Content content = r.slot_pair->slot->take(early);
    if (early.empty()) return content;
    const auto* outcome = std::get_if<core::QueryOutcome>(&content);
    const bool wanted = std::holds_alternative<core::ResultSlot::Empty>(content) ||
                        (outcome != nullptr && outcome->kind() == core::QueryOutcome::Kind::WireRows);
    if (!wanted) return content;
    if (!r.pieces) r.pieces = std::make_unique<RowTuplesInPieces>();
    for (const wire::RowSet& piece : early) r.pieces->add(piece);
    return content;
}

// ---- done callbacks ---------------------------------------------------------------

PyRef build_exception_context(PyObject* exception, PyObject* future) {
    PyRef context = PyRef::steal(PyDict_New());
    PyRef message = PyRef::steal(PyUnicode_FromString("exception in PgAwaitable done callback"));
    if (!context || !message || PyDict_SetItemString(context.get(), "message", message.get()) < 0 ||
        PyDict_SetItemString(context.get(), "exception", exception) < 0 ||
        PyDict_SetItemString(context.get(), "future", future) < 0)
        return {};
    return context;
}

// callback(self) inside `context` (a contextvars.Context, or anything with a
// `run` method), as context.run(callback, self) does.
PyRef call_in_context(PyObject* context, PyObject* callback, PyObject* self) {
    if (PyContext_CheckExact(context)) {
        // What Context.run does, without looking the method up each time.
        if (PyContext_Enter(context) < 0) return {};
        PyRef outcome = PyRef::steal(PyObject_CallOneArg(callback, self));
        PyRef raised = PyRef::steal(PyErr_GetRaisedException());
        if (PyContext_Exit(context) < 0) return {};
        PyErr_SetRaisedException(raised.release());
        return outcome;
    }
    return PyRef::steal(PyObject_CallMethod(context, "run", "OO", callback, self));
}

// Whether the exception set is one that leaves a loop's callback rather
// than going to its exception handler, as asyncio's handles let it.
bool leaves_the_loop() noexcept {
    return PyErr_ExceptionMatches(PyExc_SystemExit) || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
}

// Runs one callback now: context.run(callback, self), or callback(self).
// A failure goes to the loop's exception handler, or is unraisable; only
// SystemExit and KeyboardInterrupt stay set, and then the result is false.
bool run_callback(PyObject* loop, const DoneCallback& entry, PyObject* self) {
    PyRef outcome = entry.context ? call_in_context(entry.context.get(), entry.callback.get(), self)
                                  : PyRef::steal(PyObject_CallOneArg(entry.callback.get(), self));
    if (outcome) return true;
    if (leaves_the_loop()) return false;
    if (loop == nullptr) {
        PyErr_WriteUnraisable(self);
        return true;
    }
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    PyRef context = build_exception_context(exception.get(), self);
    PyRef handled = context ? PyRef::steal(PyObject_CallMethod(loop, "call_exception_handler", "O", context.get()))
                            : PyRef();
    if (handled) return true;
    PyErr_Clear();
    PyErr_SetRaisedException(exception.release());
    PyErr_WriteUnraisable(self);
    return true;
}

// Hands callbacks to the loop's call_soon, or runs them inline when no loop
// can be found. Leaves the error indicator as it found it.
void schedule_done_callbacks(PyObject* loop, std::vector<DoneCallback> callbacks, PyObject* self) {
    if (callbacks.empty()) return;
    PyRef saved = PyRef::steal(PyErr_GetRaisedException());
    PyRef found;
    if (loop == nullptr) {
        found = running_loop();
        if (!found) PyErr_Clear();
        loop = found.get();
    }
    for (const DoneCallback& entry : callbacks) {
        if (loop == nullptr) {
            PyRef outcome = entry.context ? call_in_context(entry.context.get(), entry.callback.get(), self)
                                          : PyRef::steal(PyObject_CallOneArg(entry.callback.get(), self));
            if (!outcome) PyErr_WriteUnraisable(self);
            continue;
        }
        PyRef call_soon = PyRef::steal(PyObject_GetAttrString(loop, "call_soon"));
        if (!call_soon) {
            PyErr_Clear();
            continue;
        }
        PyRef outcome;
        if (entry.context) {
            PyRef names = PyRef::steal(Py_BuildValue("(s)", "context"));
            if (names) {
                PyObject* args[] = {nullptr, entry.callback.get(), self, entry.context.get()};
                outcome = PyRef::steal(
                    PyObject_Vectorcall(call_soon.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
            }
        } else {
            PyObject* args[] = {nullptr, entry.callback.get(), self};
            outcome = PyRef::steal(
                PyObject_Vectorcall(call_soon.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
        if (!outcome) PyErr_Clear();
    }
    PyErr_SetRaisedException(saved.release());
}

// ---- completion ----------------------------------------------------------------------

// Completes a step with the converted outcome (`value`, or empty with the
// exception set). Always returns nullptr with the step's exception set:
// StopIteration carrying the value, or the error.
PyObject* finish_await_step(PyObject* self, ExclusiveHold& hold, PyRef value) {
    AwaitableRecord& r = record_of(self);
    r.done = true;
    PyRef raised;
    if (!value) {
        raised = PyRef::steal(PyErr_GetRaisedException());
        r.exception = raised.clone();
    } else {
        if (r.callback_registrations != 0) r.result = value.clone();
        raised = PyRef::steal(PyObject_CallOneArg(PyExc_StopIteration, value.get()));
        if (!raised) return nullptr;
    }
    std::vector<DoneCallback> callbacks = std::exchange(r.callbacks, {});
    PyRef loop = r.loop.clone();
    PyRef owner = std::move(r.owner);
    r.operation_cell.reset();
    hold.release();
    schedule_done_callbacks(loop.get(), std::move(callbacks), self);
    // Settled: let the owner go before the step's exception is set, since
    // its drop may run finalisers.
    owner = PyRef();
    PyErr_SetRaisedException(raised.release());
    return nullptr;
}

// ---- the watcher of a receiver-mode awaitable ------------------------------------

boost::asio::awaitable<void> watch_receiver(OutcomeReceiver receiver, core::SlotReport<WakeAwaitable> report) {
    auto [ec, received] = co_await receiver.receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    receiver = OutcomeReceiver();
    if (received) {
        report.deliver(std::move(*received));
    } else {
        report.deliver(core::ResultSlot::Dropped{});
    }
}

bool wake_posted(PyObject* awaitable);

// Takes the receiver and hands it to a watcher task that wakes the loop when
// the outcome arrives. False with the exception set when no loop can be bound
// (the receiver is then closed and the outcome lost).
bool arm_watcher(PyObject* self, AwaitableRecord& r) {
    OutcomeReceiver receiver = std::move(*r.receiver);
    r.receiver.reset();
    if (!r.loop) {
        PyRef loop = running_loop();
        if (!loop) return false;
        r.loop = std::move(loop);
    }
    if (!r.waker) {
        r.waker = LoopWaker::for_loop(r.loop.get(), wake_posted);
        if (!r.waker) return false;
    }
    r.future_blocking = true;
    auto slot = std::make_shared<core::ResultSlot>();
    // The operation's own cell, when it has one: a cancel marks it either way.
    std::shared_ptr<core::CancelCell> cell =
        r.operation_cell ? std::move(r.operation_cell) : std::make_shared<core::CancelCell>();
    r.slot_pair = SlotPair{slot, std::move(cell)};
    spawn_task(watch_receiver(std::move(receiver),
                              core::SlotReport(std::move(slot), WakeAwaitable{PyRef::borrow(self), r.waker})));
    return true;
}

// ---- members -------------------------------------------------------------------------

PyObject* iter_next(PyObject* self) {
    ExclusiveHold hold = hold_exclusive_or_throw(hold_of(self));
    AwaitableRecord& r = record_of(self);
    if (r.cancelled) {
        hold.release();
        raise_cancelled();
        return nullptr;
    }
    if (r.done) {
        if (r.exception) {
            PyErr_SetRaisedException(r.exception.clone().release());
            return nullptr;
        }
        if (!r.result) {
            PyErr_SetString(PyExc_RuntimeError, kConsumed);
            return nullptr;
        }
        PyRef value = r.callback_registrations <= 1 ? std::move(r.result) : r.result.clone();
        PyRef stop = PyRef::steal(PyObject_CallOneArg(PyExc_StopIteration, value.get()));
        if (stop) PyErr_SetRaisedException(stop.release());
        return nullptr;
    }
    // Pending in a forked child: the operation's task runs in the parent and
    // will never complete this copy.
    if (!check_owner_process(r.creator_pid, "awaitable")) return nullptr;
    if (r.slot_pair) {
        core::ResultSlot::Content content = take_from_slot(r);
        if (!std::holds_alternative<core::ResultSlot::Empty>(content)) {
            r.slot_pair.reset();
            return finish_await_step(self, hold, convert(r, std::move(content)));
        }
        if (!r.receiver) {
            // As a Future does when it yields itself: the Task is to wait
            // for the wake-up, not step again at once.
            r.future_blocking = true;
            return Py_NewRef(self);
        }
    }
    if (r.receiver) {
        auto received = r.receiver->try_receive();
        if (received) {
            r.receiver.reset();
            return finish_await_step(self, hold, convert(r, std::move(*received)));
        }
        if (received.error() == TryReceiveError::closed) {
            r.receiver.reset();
            PyErr_SetString(PyExc_RuntimeError, kDropped);
            return finish_await_step(self, hold, PyRef());
        }
    }
    ++r.poll_count;
    if (r.poll_budget >= r.poll_count) Py_RETURN_NONE;
    if (!r.receiver) {
        // Neither a slot nor a receiver: nothing will ever complete this.
        PyErr_SetString(PyExc_RuntimeError, kConsumed);
        return nullptr;
    }
    if (!arm_watcher(self, r)) return nullptr;
    return Py_NewRef(self);
}

// The awaitable may be inside one of its own members on another thread, which
// let go of the interpreter lock while running Python code (a callback's
// __eq__, a model's constructor): its wake-up must not be lost, so it is
// tried again on the loop's next iteration.
PyObject* wake_later(PyObject* self) {
    PyRef loop = record_of(self).loop.clone();
    if (!loop) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return nullptr;
    }
    PyRef retry = PyRef::steal(PyObject_GetAttrString(self, "_wake"));
    if (!retry) return nullptr;
    PyRef scheduled = PyRef::steal(PyObject_CallMethod(loop.get(), "call_soon", "O", retry.get()));
    if (!scheduled) return nullptr;
    Py_RETURN_NONE;
}

PyObject* wake(PyObject* self) {
    if (!hold_of(self).try_exclusive()) return wake_later(self);
    ExclusiveHold hold(hold_of(self));
    AwaitableRecord& r = record_of(self);
    if (!r.done && !r.cancelled && r.slot_pair) {
        core::ResultSlot::Content content = take_from_slot(r);
        if (!std::holds_alternative<core::ResultSlot::Empty>(content)) {
            r.slot_pair.reset();
            PyRef value = convert(r, std::move(content));
            r.done = true;
            if (value) {
                r.result = std::move(value);
            } else {
                r.exception = PyRef::steal(PyErr_GetRaisedException());
            }
        }
    }
    if (r.done || r.cancelled) {
        std::vector<DoneCallback> callbacks = std::exchange(r.callbacks, {});
        PyRef loop = r.loop.clone();
        PyRef owner = std::move(r.owner);
        hold.release();
        owner = PyRef();
        for (std::size_t i = 0; i < callbacks.size(); ++i) {
            if (run_callback(loop.get(), callbacks[i], self)) continue;
            // The exception leaves; the callbacks after it still run, from
            // the loop's queue (scheduling keeps the exception set).
            std::vector<DoneCallback> rest(std::make_move_iterator(callbacks.begin() + i + 1),
                                           std::make_move_iterator(callbacks.end()));
            schedule_done_callbacks(loop.get(), std::move(rest), self);
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// The LoopWaker's action for each awaitable of a batch.
bool wake_posted(PyObject* awaitable) {
    PyObject* outcome = guarded_entry<PyObject*>(nullptr, [awaitable] { return wake(awaitable); });
    if (outcome != nullptr) {
        Py_DECREF(outcome);
        return true;
    }
    if (leaves_the_loop()) return false;
    PyErr_WriteUnraisable(awaitable);
    return true;
}

PyObject* add_done_callback(PyObject* self, const Args<2>& args) {
    ExclusiveHold hold = hold_exclusive_or_throw(hold_of(self));
    AwaitableRecord& r = record_of(self);
    DoneCallback entry{PyRef::borrow(args[0]),
                       args[1] != nullptr && args[1] != Py_None ? PyRef::borrow(args[1]) : PyRef()};
    if (!r.done && !r.cancelled) {
        if (r.callback_registrations != std::numeric_limits<std::uint32_t>::max()) ++r.callback_registrations;
        r.callbacks.push_back(std::move(entry));
        if (!r.slot_pair && r.receiver && !arm_watcher(self, r)) return nullptr;
        Py_RETURN_NONE;
    }
    PyRef loop = r.loop.clone();
    hold.release();
    std::vector<DoneCallback> single;
    single.push_back(std::move(entry));
    schedule_done_callbacks(loop.get(), std::move(single), self);
    Py_RETURN_NONE;
}

// asyncio.Future.remove_done_callback: every registration of `fn` goes;
// returns how many there were.
PyObject* remove_done_callback(PyObject* self, const Args<1>& args) {
    ExclusiveHold hold = hold_exclusive_or_throw(hold_of(self));
    AwaitableRecord& r = record_of(self);
    // Every comparison first: one that raises (a callback's __eq__) leaves
    // the list as it was, every entry still whole.
    std::vector<bool> matches;
    matches.reserve(r.callbacks.size());
    for (const DoneCallback& entry : r.callbacks) {
        const int equal = PyObject_RichCompareBool(entry.callback.get(), args[0], Py_EQ);
        if (equal < 0) return nullptr;
        matches.push_back(equal != 0);
    }
    std::vector<DoneCallback> kept;
    std::vector<DoneCallback> removed;
    for (std::size_t i = 0; i < matches.size(); ++i)
        (matches[i] ? removed : kept).push_back(std::move(r.callbacks[i]));
    r.callbacks = std::move(kept);
    hold.release();
    // Released after the hold: a callback's finaliser may come back here.
    const auto count = static_cast<long>(removed.size());
    removed.clear();
    return PyLong_FromLong(count);
}

PyObject* cancel(PyObject* self, const Args<1>& /*msg, never used*/) {
    ExclusiveHold hold = hold_exclusive_or_throw(hold_of(self));
    AwaitableRecord& r = record_of(self);
    if (r.done || r.cancelled) Py_RETURN_FALSE;
    r.cancelled = true;
    std::vector<DoneCallback> callbacks = std::exchange(r.callbacks, {});
    PyRef loop = r.loop.clone();
    PyRef owner = std::move(r.owner);
    std::shared_ptr<core::CancelCell> cell;
    // A forked child's copy leaves the operation alone: it, its cancel hook
    // and its connection belong to the parent, whose statement a
    // CancelRequest sent from here would stop. Only the copy is cancelled.
    if (r.creator_pid == core::current_pid()) {
        // Closing the channel makes the task's send fail; it destroys the outcome.
        r.receiver.reset();
        std::optional<SlotPair> pair = std::exchange(r.slot_pair, std::nullopt);
        cell = pair ? std::move(pair->cell) : std::move(r.operation_cell);
    }
    // Released after the hold, as the rest.
    std::unique_ptr<RowTuplesInPieces> pieces = std::move(r.pieces);
    hold.release();
    if (cell) {
        if (std::optional<core::CancelHook> hook = cell->mark_cancelled()) core::fire_cancel_hook(std::move(*hook));
        cell.reset();
    }
    // Settled; an operation still running holds what it needs of the
    // owner itself.
    owner = PyRef();
    schedule_done_callbacks(loop.get(), std::move(callbacks), self);
    Py_RETURN_TRUE;
}

PyObject* result(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const AwaitableRecord& r = record_of(self);
    if (r.cancelled) {
        raise_cancelled();
        return nullptr;
    }
    if (!r.done) {
        raise_invalid_state("Result is not set.");
        return nullptr;
    }
    if (r.exception) {
        PyErr_SetRaisedException(r.exception.clone().release());
        return nullptr;
    }
    if (r.result) return r.result.clone().release();
    raise_invalid_state("Result was already retrieved by awaiting this future.");
    return nullptr;
}

PyObject* exception(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const AwaitableRecord& r = record_of(self);
    if (r.cancelled) {
        raise_cancelled();
        return nullptr;
    }
    if (!r.done) {
        raise_invalid_state("Exception is not set.");
        return nullptr;
    }
    if (r.exception) return r.exception.clone().release();
    Py_RETURN_NONE;
}

PyObject* done(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const AwaitableRecord& r = record_of(self);
    return PyBool_FromLong(r.done || r.cancelled);
}

PyObject* cancelled(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    return PyBool_FromLong(record_of(self).cancelled);
}

PyObject* get_loop(PyObject* self) {
    auto hold = hold_exclusive(hold_of(self));
    if (!hold) return nullptr;
    AwaitableRecord& r = record_of(self);
    if (!r.loop) {
        PyRef loop = running_loop();
        if (!loop) return nullptr;
        r.loop = std::move(loop);
    }
    return r.loop.clone().release();
}

PyObject* loop_attr(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const AwaitableRecord& r = record_of(self);
    if (!r.loop) Py_RETURN_NONE;
    return r.loop.clone().release();
}

// asyncio builds the CancelledError of a cancelled future through this
// (gather with a cancelled child). Like every CancelledError this object
// raises, it carries no arguments.
PyObject* make_cancelled_error(PyObject* /*self*/) {
    raise_cancelled();
    return PyErr_GetRaisedException();
}

// The message given to cancel() is never kept.
PyObject* cancel_message(PyObject* /*self*/) { Py_RETURN_NONE; }

PyObject* get_future_blocking(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    return PyBool_FromLong(record_of(self).future_blocking);
}

int set_future_blocking(PyObject* self, PyObject* value) {
    std::optional<bool> flag = bool_arg(value);
    if (!flag) {
        add_processing_note("_asyncio_future_blocking");
        return -1;
    }
    auto hold = hold_exclusive(hold_of(self));
    if (!hold) return -1;
    record_of(self).future_blocking = *flag;
    return 0;
}

constexpr Signature<2> kAddDoneCallback{"PgAwaitable.add_done_callback", {"fn_cb", "context"}, 1, 1};
constexpr Signature<1> kRemoveDoneCallback{"PgAwaitable.remove_done_callback", {"fn"}};
constexpr Signature<1> kCancel{"PgAwaitable.cancel", {"msg"}, 1, 0};

constexpr auto kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"get_loop", as_cfunction(noargs_trampoline<get_loop>), METH_NOARGS,
     "get_loop($self)\n--\n\n"
     "asyncio.Future.get_loop. asyncio's internal loop lookup, used by gather and\n"
     "shield, prefers this method to the ``_loop`` attribute. The running loop is\n"
     "bound lazily when none is bound yet, as a real Future binds its loop when\n"
     "created; outside any loop this raises RuntimeError, as a loop-less Future would."},
    {"_wake", as_cfunction(noargs_trampoline<wake>), METH_NOARGS,
     "_wake($self)\n--\n\n"
     "Loop-side waker: resolves from the result slot, so that the future is\n"
     "observably done by the time any callback runs, then invokes the stored done\n"
     "callbacks. It already runs as a callback on the loop thread, so invoking\n"
     "them inline matches asyncio's own scheduling."},
    {"add_done_callback", as_cfunction(fastcall_trampoline<kAddDoneCallback, add_done_callback>), kFastcall,
     "add_done_callback($self, fn_cb, *, context=None)\n--\n\n"
     "asyncio.Future.add_done_callback. While pending, the callback is stored and the\n"
     "one-shot watcher armed if nothing else would ever resolve the awaitable. Once\n"
     "done or cancelled, the callback is scheduled at once through\n"
     "``loop.call_soon(cb, self, context=ctx)``, as asyncio does, since dropping it\n"
     "would leave gather, wait_for and shield waiting forever."},
    {"remove_done_callback", as_cfunction(fastcall_trampoline<kRemoveDoneCallback, remove_done_callback>),
     kFastcall,
     "remove_done_callback($self, fn)\n--\n\n"
     "asyncio.Future.remove_done_callback: removes every registration of ``fn`` and\n"
     "returns how many there were. asyncio's wait, as_completed, shield and timeouts\n"
     "call it on the futures they give up on."},
    {"_make_cancelled_error", as_cfunction(noargs_trampoline<make_cancelled_error>), METH_NOARGS,
     "_make_cancelled_error($self)\n--\n\n"
     "The CancelledError this awaitable raises once cancelled, as asyncio's gather\n"
     "asks a cancelled child for it."},
    {"result", as_cfunction(noargs_trampoline<result>), METH_NOARGS,
     "result($self)\n--\n\n"
     "asyncio.Future.result: CancelledError when cancelled, InvalidStateError while\n"
     "pending, otherwise the value or the stored exception."},
    {"exception", as_cfunction(noargs_trampoline<exception>), METH_NOARGS,
     "exception($self)\n--\n\n"
     "asyncio.Future.exception: CancelledError when cancelled, InvalidStateError while\n"
     "pending, otherwise the stored exception or None."},
    {"cancel", as_cfunction(fastcall_trampoline<kCancel, cancel>), kFastcall, "cancel($self, msg=None)\n--\n\n"},
    {"cancelled", as_cfunction(noargs_trampoline<cancelled>), METH_NOARGS, "cancelled($self)\n--\n\n"},
    {"done", as_cfunction(noargs_trampoline<done>), METH_NOARGS, "done($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"_asyncio_future_blocking", getter_trampoline<get_future_blocking>,
     setter_trampoline<set_future_blocking>, nullptr, nullptr},
    {"_loop", getter_trampoline<loop_attr>, nullptr, nullptr, nullptr},
    {"_cancel_message", getter_trampoline<cancel_message>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// An awaitable holds what asyncio's futures hold (done callbacks, their
// contexts, the value or the exception), which often refer back to it: an
// awaiting frame that keeps the awaitable in a local is kept by the
// traceback of the exception the awaitable stores. Unlike the other classes
// it therefore takes part in cyclic garbage collection.
int traverse(PyObject* self, visitproc visit, void* arg) {
    const AwaitableRecord& r = record_of(self);
    for (const DoneCallback& entry : r.callbacks) {
        Py_VISIT(entry.callback.get());
        Py_VISIT(entry.context.get());
    }
    Py_VISIT(r.result.get());
    Py_VISIT(r.exception.get());
    Py_VISIT(r.loop.get());
    // Not tracked by the collector itself (none of the driver's other
    // classes is), the owner is visited all the same: it is what this
    // object refers to.
    Py_VISIT(r.owner.get());
    if (r.model_spec) Py_VISIT(r.model_spec->model_cls.get());
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int clear(PyObject* self) {
    AwaitableRecord& r = record_of(self);
    // Taken out first and released at the end, so that whatever a release
    // runs finds the record already without them.
    std::vector<DoneCallback> callbacks = std::exchange(r.callbacks, {});
    PyRef result = std::move(r.result);
    PyRef exception = std::move(r.exception);
    PyRef loop = std::move(r.loop);
    PyRef owner = std::move(r.owner);
    PyRef model_cls = r.model_spec ? std::move(r.model_spec->model_cls) : PyRef();
    return 0;
}

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<AwaitableRecord>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    // Awaiting iterates the object itself: it is its own iterator, and each
    // step of that iterator is a step of the awaiting coroutine.
    {Py_am_await, reinterpret_cast<void*>(unary_slot_trampoline<return_self>)},
    {Py_tp_iter, reinterpret_cast<void*>(unary_slot_trampoline<return_self>)},
    {Py_tp_iternext, reinterpret_cast<void*>(unary_slot_trampoline<iter_next>)},
    {0, nullptr},
};

PyType_Spec spec = {
    "builtins.PgAwaitable",
    static_cast<int>(sizeof(AwaitableObject)),
    0,
    kClassFlags | Py_TPFLAGS_HAVE_GC,
    slots,
};

PyTypeObject* awaitable_type = nullptr;

// The operation's side of early rows: each piece goes into the slot, and the
// awaitable is posted when none was waiting there already (a post is on its
// way otherwise, and its wake takes this piece too). Taken only while the
// statement is alone in flight on its loop: the loop would otherwise wait
// for it, where with others in flight it has their results to convert, and
// a result in pieces costs it a little more than a whole one.
class EarlyRowsToLoop final : public wire::EarlyRows {
public:
    EarlyRowsToLoop(std::shared_ptr<core::ResultSlot> slot, PyObject* awaitable,
                    std::shared_ptr<LoopWaker> waker) noexcept
        : slot_(std::move(slot)), awaitable_(awaitable), waker_(std::move(waker)) {}

    bool take(wire::RowSet& rows) noexcept override {
        if (!waker_->alone_in_flight()) return false;
        bool first = false;
        if (!slot_->add_early(rows, first)) return false;
        if (first) waker_->post_early(awaitable_);
        return true;
    }

private:
    std::shared_ptr<core::ResultSlot> slot_;
    // Borrowed: the task's own reference keeps it until the post of the
    // outcome, which comes after every early post (see LoopWaker).
    PyObject* awaitable_;
    std::shared_ptr<LoopWaker> waker_;
};

}  // namespace

PyTypeObject* awaitable_type_object() { return class_object(awaitable_type, spec); }

std::shared_ptr<wire::EarlyRows> early_rows_to_loop(const SlotTaskSide& task) {
    return std::make_shared<EarlyRowsToLoop>(task.slot, task.awaitable.get(), task.waker);
}

PyRef running_loop() {
    PyRef asyncio = import_asyncio();
    if (!asyncio) return {};
    PyRef name = interned_text("get_running_loop", g_get_running_loop_text);
    if (!name) return {};
    PyRef get = PyRef::steal(PyObject_GetAttr(asyncio.get(), name.get()));
    if (!get) return {};
    return PyRef::steal(PyObject_CallNoArgs(get.get()));
}

NewSlotAwaitable new_slot_awaitable(PyObject* owner, PyObject* loop, std::optional<ModelSpec> model_spec) {
    NewSlotAwaitable made;
    PyTypeObject* type = awaitable_type_object();
    if (type == nullptr) return made;
    std::shared_ptr<LoopWaker> waker = LoopWaker::for_loop(loop, wake_posted);
    if (!waker) return made;
    auto slot = std::make_shared<core::ResultSlot>();
    auto cell = std::make_shared<core::CancelCell>();
    AwaitableRecord record;
    record.slot_pair = SlotPair{slot, cell, InFlight(waker)};
    record.model_spec = std::move(model_spec);
    record.loop = PyRef::borrow(loop);
    record.owner = PyRef::borrow(owner);
    record.waker = waker;
    record.future_blocking = true;
    record.creator_pid = core::current_pid();
    made.object = make_instance(type, std::move(record));
    if (!made.object) return made;
    made.task = SlotTaskSide{std::move(slot), std::move(cell), made.object.clone(), std::move(waker)};
    return made;
}

PyRef new_receiver_awaitable(PyObject* owner, OutcomeReceiver receiver, std::shared_ptr<core::CancelCell> cell) {
    PyTypeObject* type = awaitable_type_object();
    if (type == nullptr) return {};
    AwaitableRecord record;
    record.receiver.emplace(std::move(receiver));
    record.owner = PyRef::borrow(owner);
    record.operation_cell = std::move(cell);
    record.creator_pid = core::current_pid();
    return make_instance(type, std::move(record));
}

}  // namespace zun::py
