#include "python/classes/copy_in.hpp"

#include "core/runtime/runtime.hpp"
#include "python/capi/arg_convert.hpp"
#include "python/awaiting/awaitable.hpp"
#include "python/conversions/copy_data_arg.hpp"
#include "python/conversions/marshal.hpp"
#include "python/capi/method_trampoline.hpp"
#include "python/capi/process_check.hpp"
#include "python/classes/transaction.hpp"
#include "python/awaiting/receiver_method.hpp"
#include "python/blocking/completed_call.hpp"
#include "python/blocking/run_blocking.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace zun::py {

namespace {

constexpr Signature<1> kWrite{"PgCopyIn.write", {"data"}};
constexpr Signature<1> kWriteSync{"PgCopyIn.write_sync", {"data"}};

constexpr auto kFastcall = METH_FASTCALL | METH_KEYWORDS;

constexpr std::string_view kFinishKept =
    "the COPY was finished, and the next finish_sync returns its row count, or raises its error";

CopyInRecord& record_of(PyObject* self) { return instance_of<CopyInRecord>(self)->record; }
HoldFlag& hold_of(PyObject* self) { return instance_of<CopyInRecord>(self)->hold; }

// A blocking write's thread ran a signal handler that raised once the chunk
// had gone to the sink, in part or whole: the COPY is given up, so that the
// exception means one thing (see write_sync). When another thread's step
// holds the COPY, the give-up waits for it as close() would, the handler's
// exception set aside meanwhile.
PyObject* give_up_for_raised_handler(const CopyInRecord& record) {
    if (core::copy_in_give_up_now(record.state)) return nullptr;
    PyRef raised = PyRef::steal(PyErr_GetRaisedException());
    try {
        run_cleanup_blocking([&record] { return core::copy_in_give_up(record.state); });
    } catch (const PythonErrorSet&) {
        // A later handler's exception, raised in that wait, goes on, with
        // the first as its context.
        PyObject* later = PyErr_GetRaisedException();
        PyException_SetContext(later, raised.release());
        PyErr_SetRaisedException(later);
        return nullptr;
    }
    PyErr_SetRaisedException(raised.release());
    return nullptr;
}

PyObject* write_sync(PyObject* self, const Args<1>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    auto data = copy_data_arg(args[0]);
    if (!data) {
        add_processing_note("data");
        return nullptr;
    }
    const CopyInRecord& record = record_of(self);
    if (!check_owner_process(record.creator_pid, "COPY")) return nullptr;
    // A KeyboardInterrupt raised here means one of two things: nothing of
    // the chunk was sent and the COPY goes on, or the COPY was given up
    // (nothing of it is stored). Never "the chunk went, whole or in part,
    // and the COPY is open": the caller could not tell whether to send it
    // again. So a Ctrl-C pending before anything is handed over ends the
    // call there. Once part of the chunk has gone, the rest runs to its
    // end, or is given up at the wait's first check, which gives the COPY
    // up; and a Ctrl-C that came while the chunk went out, found when the
    // write is over, gives the COPY up too. Only a write that has to wait
    // lets the interpreter lock go.
    if (pending_handlers_raised_here()) return nullptr;
    const bool any_data = !data->empty();
    core::CopyInWriteStart start = core::copy_in_write_now(record.state, std::move(*data));
    const PendingSignals pending = start.started ? PendingSignals::leave_to_the_wait : PendingSignals::stop_the_call;
    core::QueryOutcome outcome = start.done ? std::move(*start.done) : run_blocking(std::move(*start.rest), pending);
    if (any_data && outcome.get_if<core::QueryOutcome::Nothing>() != nullptr) {
        if (pending_handlers_raised_here()) return give_up_for_raised_handler(record);
        Py_RETURN_NONE;
    }
    // Nothing was sent (an empty chunk), or the write failed.
    return hand_over(result_into_py(std::move(outcome)).release(), "nothing was sent, and the COPY is still open");
}

// write and finish: the operation waits for the state's lock inside its
// task; a write whose awaitable is never awaited still delivers its data.
// A write that the COPY channel takes at once needs no task: its awaitable
// holds the outcome from the start, so awaiting it neither suspends nor
// wakes anything. A cancel of the awaitable (asyncio's Ctrl-C, a timeout)
// leaves the write undone while nothing of it has gone, and once anything
// has, gives the COPY up, even when the write is over but its outcome not
// yet taken: the cancelled caller never learns how far it got.
PyObject* write(PyObject* self, const Args<1>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    auto data = copy_data_arg(args[0]);
    if (!data) {
        add_processing_note("data");
        return nullptr;
    }
    const CopyInRecord& record = record_of(self);
    if (!check_owner_process(record.creator_pid, "COPY")) return nullptr;
    auto cell = std::make_shared<core::CancelCell>();
    core::CopyInWriteStart start = core::copy_in_write_now(record.state, std::move(*data), cell);
    if (!start.done) return start_receiver_operation(self, std::move(*start.rest), std::move(cell));
    auto [sender, receiver] = core::make_outcome_channel();
    (void)sender.send(std::move(*start.done));
    if (!start.started) cell.reset();
    return new_receiver_awaitable(self, std::move(receiver), std::move(cell)).release();
}

// A cancelled finish runs on to its end all the same; its outcome is kept
// for the next finish, since its caller never got it.
PyObject* finish(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const CopyInRecord& record = record_of(self);
    if (!check_owner_process(record.creator_pid, "COPY")) return nullptr;
    auto cell = std::make_shared<core::CancelCell>();
    return start_receiver_operation(self, core::copy_in_finish(record.state, cell), cell);
}

// A pooled COPY commits when its end reaches the server: a finish given up
// once that end went out is an interrupted commit, whose outcome nobody
// knows. The handler's exception says so, as every later call does. Decided
// by this call's own finish (not by the COPY, whose earlier finish may have
// been the one given up so), as soon as it is given up: the operation may
// still be unwinding on another thread.
PyObject* finish_sync(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const CopyInRecord& record = record_of(self);
    if (!check_owner_process(record.creator_pid, "COPY")) return nullptr;
    auto commit_sent = std::make_shared<std::atomic<bool>>(false);
    // Marked when the call is interrupted once the finish is over: the
    // outcome is then the next finish's, as after a cancelled finish().
    auto kept_for_next = std::make_shared<core::CancelCell>();
    core::QueryOutcome outcome = run_blocking_noting_if_sent(
        core::copy_in_finish(record.state, kept_for_next, commit_sent), *commit_sent, core::kCopyOutcomeUnknown);
    if (interrupted_once_done(kFinishKept)) {
        (void)kept_for_next->mark_cancelled();
        return nullptr;
    }
    return result_into_py(std::move(outcome)).release();
}

PyObject* close(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const CopyInRecord& record = record_of(self);
    // In a forked child there is nothing this process may abort. Elsewhere
    // the abort waits only for a write or finish in flight.
    if (record.creator_pid == core::current_pid() && !core::copy_in_abort_now(record.state))
        run_cleanup_blocking([&record] { return core::copy_in_abort(record.state); });
    return hand_over(Py_NewRef(Py_None), "the COPY was closed, which aborts it if it was still open");
}

PyMethodDef methods[] = {
    {"write", as_cfunction(fastcall_trampoline<kWrite, write>), kFastcall,
     "write($self, data)\n--\n\nSend one chunk of encoded COPY body. Awaitable; resolves to None."},
    {"finish", as_cfunction(noargs_trampoline<finish>), METH_NOARGS,
     "finish($self)\n--\n\nComplete the COPY. Awaitable; resolves to the server row count."},
    {"write_sync", as_cfunction(fastcall_trampoline<kWriteSync, write_sync>), kFastcall,
     "write_sync($self, data)\n--\n\nBlocking `write` for the sync cursor path (releases the GIL)."},
    {"finish_sync", as_cfunction(noargs_trampoline<finish_sync>), METH_NOARGS,
     "finish_sync($self)\n--\n\nBlocking `finish` for the sync cursor path (releases the GIL)."},
    {"close", as_cfunction(noargs_trampoline<close>), METH_NOARGS,
     "close($self)\n--\n\n"
     "Abort the COPY (``CopyFail``): the server discards all rows and the\n"
     "connection is reusable. Idempotent; safe after finish. Fast — it\n"
     "only drops the sink — so a single blocking variant serves both the\n"
     "sync and async context-manager error paths."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "An in-flight ``COPY ... FROM STDIN``. Obtained by awaiting\n"
                    "``PgDriver.copy_in`` / ``PgTransaction.copy_in`` (or their\n"
                    "``_sync`` variants). Dropping it without ``finish`` aborts the COPY\n"
                    "(``CopyFail``) — the server discards every row and the connection\n"
                    "returns to the pool usable.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<CopyInRecord>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "builtins.PgCopyIn",
    static_cast<int>(sizeof(CopyInObject)),
    0,
    kClassFlags,
    slots,
};

PyTypeObject* copy_in_type = nullptr;

}  // namespace

PyTypeObject* copy_in_type_object() { return class_object(copy_in_type, spec); }

PyRef copy_in_into_py(core::CopyInStatePtr state, PyObject* owner) {
    CopyInRecord record(PyRef::borrow(driver_behind(owner)), std::move(state), core::current_pid());
    // A new COPY's state is nobody else's yet.
    if (record.state && record.state->session)
        record.ticket = core::abandoned_copy_ticket(record.state->session->keepalive);
    PyTypeObject* type = copy_in_type_object();
    if (type == nullptr) return {};
    return make_instance(type, std::move(record));
}

CopyInRecord::~CopyInRecord() {
    if (state && creator_pid != core::current_pid()) {
        // A forked child: see process_check.hpp. Leaked on purpose.
        abandon_handle(state);
        return;
    }
    // Otherwise the state goes with its last handle: an unfinished COPY is
    // aborted once no write or finish of it is running.
    ticket.give_up();
}

}  // namespace zun::py
