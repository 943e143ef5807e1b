#include "python/classes/copy_out.hpp"

#include "core/runtime/runtime.hpp"
#include "python/conversions/errors_to_py.hpp"
#include "python/capi/method_trampoline.hpp"
#include "python/capi/process_check.hpp"
#include "python/classes/transaction.hpp"
#include "python/blocking/completed_call.hpp"
#include "python/blocking/run_blocking.hpp"

#include <utility>

namespace zun::py {

namespace {

constexpr Signature<3> kExit{"PgCopyOut.__exit__", {"_exc_type", "_exc", "_tb"}};

constexpr std::string_view kStepKept = "what it took off the COPY's stream is kept for the next pull";

CopyOutRecord& record_of(PyObject* self) { return instance_of<CopyOutRecord>(self)->record; }
HoldFlag& hold_of(PyObject* self) { return instance_of<CopyOutRecord>(self)->hold; }

PyObject* next_chunk(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const CopyOutRecord& record = record_of(self);
    if (!check_owner_process(record.creator_pid, "COPY")) return nullptr;
    // A chunk that has arrived is taken without letting the interpreter
    // lock go: taking it back behind a busy thread costs a switch interval.
    // A Ctrl-C pending as the call begins is raised first, with nothing
    // taken, so that the chunk is the next call's rather than lost with the
    // call. Cheap when nothing is pending, and run only on the thread that
    // runs handlers.
    if (pending_handlers_raised_here()) return nullptr;
    auto now = core::copy_out_next_now(record.state);
    auto next = now ? std::move(*now) : run_blocking(core::copy_out_next(record.state));
    // A Ctrl-C that came once the step was taken: the step is the next
    // pull's, as it is for one pending as the call began.
    if (interrupted_once_done(kStepKept)) {
        core::copy_out_keep(record.state, std::move(next));
        return nullptr;
    }
    if (!next) return db_error_to_py(std::move(next).error());
    if (!*next) {
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    const Bytes& chunk = **next;
    return PyBytes_FromStringAndSize(chunk.data(), static_cast<Py_ssize_t>(chunk.size()));
}

PyObject* close(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const CopyOutRecord& record = record_of(self);
    // In a forked child there is nothing this process may close. Elsewhere
    // the close waits only for another thread's pull in flight.
    if (record.creator_pid == core::current_pid() && !core::copy_out_close_now(record.state))
        run_cleanup_blocking([&record] { return core::copy_out_close(record.state); });
    return hand_over(Py_NewRef(Py_None), "the COPY was ended");
}

PyObject* exit_method(PyObject* self, const Args<3>& /*exception of the block, left to propagate*/) {
    return close(self);
}

PyMethodDef methods[] = {
    // Entering the context gives the iterator itself, as iter() does.
    {"__enter__", as_cfunction(noargs_trampoline<return_self>), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_cfunction(fastcall_trampoline<kExit, exit_method>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc, _tb)\n--\n\n"},
    {"close", as_cfunction(noargs_trampoline<close>), METH_NOARGS,
     "close($self)\n--\n\n"
     "Drop the in-flight stream and return the pool connection. Safe\n"
     "to call multiple times; subsequent ``__next__`` calls raise\n"
     "``StopIteration``."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Streaming counterpart to ``cursor.copy()``. Each ``__next__`` call\n"
                    "pulls one CopyData chunk; rows aren't aligned to chunk boundaries,\n"
                    "so the Python wrapper handles line-splitting. EOF or close()\n"
                    "drops the inner session, returning the connection to the pool.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<CopyOutRecord>)},
    {Py_tp_methods, methods},
    {Py_tp_iter, reinterpret_cast<void*>(unary_slot_trampoline<return_self>)},
    {Py_tp_iternext, reinterpret_cast<void*>(unary_slot_trampoline<next_chunk>)},
    {0, nullptr},
};

PyType_Spec spec = {
    "builtins.PgCopyOut",
    static_cast<int>(sizeof(CopyOutObject)),
    0,
    kClassFlags,
    slots,
};

PyTypeObject* copy_out_type = nullptr;

}  // namespace

PyTypeObject* copy_out_type_object() { return class_object(copy_out_type, spec); }

PyRef copy_out_into_py(core::CopyOutStatePtr state, PyObject* owner) {
    CopyOutRecord record(PyRef::borrow(driver_behind(owner)), std::move(state), core::current_pid());
    PyTypeObject* type = copy_out_type_object();
    if (type == nullptr) return {};
    return make_instance(type, std::move(record));
}

CopyOutRecord::~CopyOutRecord() {
    // A forked child: see process_check.hpp. Elsewhere the state goes with
    // its last handle, and an open COPY with it.
    if (state && creator_pid != core::current_pid()) abandon_handle(state);
}

}  // namespace zun::py
