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
#include "python/blocking/run_blocking.hpp"

#include <utility>

namespace zun::py {

namespace {

constexpr Signature<1> kWrite{"PgCopyIn.write", {"data"}};
constexpr Signature<1> kWriteSync{"PgCopyIn.write_sync", {"data"}};

constexpr auto kFastcall = METH_FASTCALL | METH_KEYWORDS;

CopyInRecord& record_of(PyObject* self) { return instance_of<CopyInRecord>(self)->record; }
HoldFlag& hold_of(PyObject* self) { return instance_of<CopyInRecord>(self)->hold; }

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
    // Only a write that has to wait lets the interpreter lock go; one taken
    // at once is handed over here, so a pending Ctrl-C is seen here first.
    // Once part of the chunk has gone to the sink, a Ctrl-C must not stop
    // the rest from being sent: the COPY would stay open with the chunk cut
    // short, and its finish would store the rows sent so far. The rest then
    // runs to its end, or is given up at the wait's first check, which gives
    // the COPY up.
    if (pending_handlers_raised_here()) return nullptr;
    core::CopyInWriteStart start = core::copy_in_write_now(record.state, std::move(*data));
    if (start.done) return result_into_py(std::move(*start.done)).release();
    const PendingSignals pending = start.started ? PendingSignals::leave_to_the_wait : PendingSignals::stop_the_call;
    return result_into_py(run_blocking(std::move(*start.rest), pending)).release();
}

// write and finish: the operation waits for the state's lock inside its
// task; a write whose awaitable is never awaited still delivers its data.
// A write that the COPY channel takes at once needs no task: its awaitable
// holds the outcome from the start, so awaiting it neither suspends nor
// wakes anything.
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
    core::CopyInWriteStart start = core::copy_in_write_now(record.state, std::move(*data));
    if (!start.done) return start_receiver_operation(self, std::move(*start.rest));
    auto [sender, receiver] = core::make_outcome_channel();
    (void)sender.send(std::move(*start.done));
    return new_receiver_awaitable(self, std::move(receiver)).release();
}

PyObject* finish(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const CopyInRecord& record = record_of(self);
    if (!check_owner_process(record.creator_pid, "COPY")) return nullptr;
    return start_receiver_operation(self, core::copy_in_finish(record.state));
}

PyObject* finish_sync(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const CopyInRecord& record = record_of(self);
    if (!check_owner_process(record.creator_pid, "COPY")) return nullptr;
    core::QueryOutcome outcome = run_blocking(core::copy_in_finish(record.state));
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
    Py_RETURN_NONE;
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
