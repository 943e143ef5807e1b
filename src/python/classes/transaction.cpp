#include "python/classes/transaction.hpp"

#include "core/sessions/pinned_session.hpp"
#include "core/sessions/pinned_statements.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sessions/savepoint_exit.hpp"
#include "core/sessions/savepoint_sql.hpp"
#include "python/capi/arg_convert.hpp"
#include "python/classes/copy_in.hpp"
#include "python/classes/copy_out.hpp"
#include "python/conversions/errors_to_py.hpp"
#include "python/conversions/marshal.hpp"
#include "python/capi/method_trampoline.hpp"
#include "python/capi/process_check.hpp"
#include "python/conversions/py_to_param.hpp"
#include "python/awaiting/receiver_method.hpp"
#include "python/blocking/completed_call.hpp"
#include "python/blocking/run_blocking.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zun::py {

namespace {

constexpr Signature<2> kQuery{"PgTransaction.query", {"sql", "params"}};
constexpr Signature<2> kExecute{"PgTransaction.execute", {"sql", "params"}};
constexpr Signature<2> kQuerySync{"PgTransaction.query_sync", {"sql", "params"}};
constexpr Signature<2> kExecuteSync{"PgTransaction.execute_sync", {"sql", "params"}};
constexpr Signature<1> kBatchExecuteSync{"PgTransaction.batch_execute_sync", {"sql"}};
constexpr Signature<1> kSavepoint{"PgTransaction.savepoint", {"name"}};
constexpr Signature<1> kSavepointRelease{"PgTransaction.savepoint_release", {"name"}};
constexpr Signature<1> kSavepointRollback{"PgTransaction.savepoint_rollback", {"name"}};
constexpr Signature<1> kCopyIn{"PgTransaction.copy_in", {"sql"}};
constexpr Signature<1> kCopyInSync{"PgTransaction.copy_in_sync", {"sql"}};
constexpr Signature<1> kCopyOutSync{"PgTransaction.copy_out_sync", {"sql"}};

constexpr auto kFastcall = METH_FASTCALL | METH_KEYWORDS;

TransactionState& state_of(PyObject* self) { return *instance_of<TransactionRecord>(self)->record.state; }
HoldFlag& hold_of(PyObject* self) { return instance_of<TransactionRecord>(self)->hold; }

bool usable_here(const TransactionState& state) { return check_owner_process(state.creator_pid, "transaction"); }

bool convert_text(PyObject* obj, const char* name, std::string& out) {
    auto text = text_arg(obj);
    if (!text) {
        add_processing_note(name);
        return false;
    }
    out = std::move(*text);
    return true;
}

core::PinnedStatementContext context_of(const TransactionState& state) {
    return core::PinnedStatementContext{state.slot, state.gate, static_cast<std::size_t>(state.prepared_max),
                                        state.prepared_statements};
}

// The arguments of query, execute and their blocking forms, converted in
// order: sql, params, then (on the owning process only) each parameter.
struct StatementArgs {
    std::string sql;
    std::vector<core::ParamValue> params;
};

std::optional<StatementArgs> statement_args(const TransactionState& state, const Args<2>& args) {
    StatementArgs out;
    if (!convert_text(args[0], "sql", out.sql)) return std::nullopt;
    auto items = sequence_arg(args[1]);
    if (!items) {
        add_processing_note("params");
        return std::nullopt;
    }
    if (!usable_here(state)) return std::nullopt;
    auto params = collect_params(*items);
    if (!params) return std::nullopt;
    out.params = std::move(*params);
    return out;
}

// query_sync and execute_sync: the same steps around their operation.
template <auto Operation>
PyObject* statement_sync(PyObject* self, const Args<2>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const TransactionState& state = state_of(self);
    auto in = statement_args(state, args);
    if (!in) return nullptr;
    core::QueryOutcome outcome = run_blocking(Operation(context_of(state), in->sql, in->params));
    return hand_over(result_into_py(std::move(outcome)).release(), kStatementRan);
}

// query and execute: the statement waits for the slot inside its task, so
// the call returns at once and needs no running loop.
template <auto Operation>
PyObject* statement_async(PyObject* self, const Args<2>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const TransactionState& state = state_of(self);
    auto in = statement_args(state, args);
    if (!in) return nullptr;
    return start_receiver_operation(self, Operation(context_of(state), std::move(in->sql), std::move(in->params)));
}

PyObject* batch_execute_sync(PyObject* self, const Args<1>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    std::string sql;
    if (!convert_text(args[0], "sql", sql)) return nullptr;
    const TransactionState& state = state_of(self);
    if (!usable_here(state)) return nullptr;
    core::QueryOutcome outcome = run_blocking(core::pinned_batch_execute(state.slot, std::move(sql)));
    return hand_over(result_into_py(std::move(outcome)).release(), kStatementsRan);
}

constexpr std::string_view savepoint_done(core::SavepointCommand command) {
    switch (command) {
        case core::SavepointCommand::Set: return "the savepoint was set";
        case core::SavepointCommand::RollbackTo: return "the transaction was rolled back to the savepoint";
        case core::SavepointCommand::Release: return "the savepoint was released";
    }
    return "the savepoint command ran";
}

template <core::SavepointCommand Command>
PyObject* savepoint_method(PyObject* self, const Args<1>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    std::string name;
    if (!convert_text(args[0], "name", name)) return nullptr;
    const TransactionState& state = state_of(self);
    if (!usable_here(state)) return nullptr;
    // Setting one waits behind an open COPY; rolling back to one or
    // releasing it ends the COPYs open on the pin first. Rolling back to one
    // is an inner block's cleanup (an `atomic()` left by an exception): it
    // is done with a Ctrl-C pending, as a rollback is.
    const PendingSignals pending = Command == core::SavepointCommand::RollbackTo
                                       ? PendingSignals::leave_to_the_wait
                                       : PendingSignals::stop_the_call;
    core::QueryOutcome outcome =
        Command == core::SavepointCommand::Set
            ? run_blocking(core::exec_on_pinned(state.slot, core::savepoint_sql(Command, name)))
            : run_blocking(core::exit_savepoint(state.slot, Command, std::move(name)), pending);
    return hand_over(result_into_py(std::move(outcome)).release(), savepoint_done(Command));
}

constexpr char kCommit[] = "COMMIT";
constexpr char kRollback[] = "ROLLBACK";

// A rollback is a cleanup call (`except KeyboardInterrupt: tx.rollback_sync()`):
// a Ctrl-C pending as it starts must not leave the block open, holding its
// locks for as long as the object lives.
template <const char* Command>
PyObject* finish_sync(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const TransactionState& state = state_of(self);
    if (!usable_here(state)) return nullptr;
    const PendingSignals pending =
        Command == kRollback ? PendingSignals::leave_to_the_wait : PendingSignals::stop_the_call;
    // A commit given up once its COMMIT went out may have committed: its
    // exception says so, as every later call does (decided by this call's
    // own commit, as soon as it is given up).
    auto commit_sent = std::make_shared<std::atomic<bool>>(false);
    core::QueryOutcome outcome = run_blocking_noting_if_sent(core::finish_pinned(state.slot, Command, commit_sent),
                                                             *commit_sent, core::kCommitOutcomeUnknown, pending);
    return hand_over(result_into_py(std::move(outcome)).release(),
                     Command == kRollback ? "the transaction was rolled back" : "the transaction was committed");
}

// commit and rollback: the awaitable resolves to None, or raises the
// finished error when awaited. Cancelling it does not stop the command.
template <const char* Command>
PyObject* finish_async(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const TransactionState& state = state_of(self);
    if (!usable_here(state)) return nullptr;
    return start_receiver_operation(self, core::finish_pinned(state.slot, Command));
}

PyObject* release_sync(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const TransactionState& state = state_of(self);
    // In a forked child there is nothing this process may release.
    if (state.creator_pid != core::current_pid()) Py_RETURN_NONE;
    run_blocking(core::release_session(state.slot), PendingSignals::leave_to_the_wait);
    return hand_over(Py_NewRef(Py_None), "the transaction was released");
}

PyObject* transaction_status(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const TransactionState& state = state_of(self);
    if (!usable_here(state)) return nullptr;
    // Read from what the pin last heard, without its lock: the work holding
    // it may wait behind a COPY that this very thread drives. Only the first
    // read after a COPY ended early, with the pin free, waits for the server.
    std::optional<AsyncMutexGuard> settling = core::lock_to_settle_copy_end(*state.slot);
    const std::uint8_t status = settling
                                    ? run_blocking(core::settled_pinned_status(state.slot, std::move(*settling)))
                                    : core::pinned_status_now(*state.slot);
    return hand_over(PyLong_FromUnsignedLong(status), "the status it read was dropped");
}

PyObject* copy_in(PyObject* self, const Args<1>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    std::string sql;
    if (!convert_text(args[0], "sql", sql)) return nullptr;
    const TransactionState& state = state_of(self);
    if (!usable_here(state)) return nullptr;
    return start_receiver_operation(self, core::start_copy_in_pinned(state.slot, std::move(sql)));
}

PyObject* copy_in_sync(PyObject* self, const Args<1>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    std::string sql;
    if (!convert_text(args[0], "sql", sql)) return nullptr;
    const TransactionState& state = state_of(self);
    if (!usable_here(state)) return nullptr;
    core::QueryOutcome outcome = run_blocking(core::start_copy_in_pinned(state.slot, std::move(sql)));
    return hand_over(result_into_py(std::move(outcome), self).release(), kCopyInStartDropped);
}

PyObject* copy_out_sync(PyObject* self, const Args<1>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    std::string sql;
    if (!convert_text(args[0], "sql", sql)) return nullptr;
    const TransactionState& state = state_of(self);
    if (!usable_here(state)) return nullptr;
    auto started = run_blocking(core::start_copy_out_pinned(state.slot, std::move(sql)));
    if (!started) return hand_over(db_error_to_py(std::move(started).error()), kCopyOutStartDropped);
    return hand_over(copy_out_into_py(std::move(*started), self).release(), kCopyOutStartDropped);
}

PyMethodDef methods[] = {
    {"query", as_cfunction(fastcall_trampoline<kQuery, statement_async<core::pinned_query_owned>>), kFastcall,
     "query($self, sql, params)\n--\n\nQuery within the transaction — uses the pinned connection."},
    {"execute", as_cfunction(fastcall_trampoline<kExecute, statement_async<core::pinned_execute_owned>>), kFastcall,
     "execute($self, sql, params)\n--\n\n"
     "Execute within the transaction; resolves to the affected-row count taken from\n"
     "the CommandComplete tag. Counting the returned data rows instead reported 0 for\n"
     "INSERT, UPDATE and DELETE without RETURNING, which Django's asynchronous save\n"
     "reads as not updated and answers with a forced INSERT and an IntegrityError."},
    {"query_sync", as_cfunction(fastcall_trampoline<kQuerySync, statement_sync<core::pinned_query>>), kFastcall,
     "query_sync($self, sql, params)\n--\n\n"
     "Blocking query on the pinned connection. Django's ORM and migration path calls it\n"
     "synchronously; it blocks the calling thread with the GIL released while the\n"
     "query runs on the shared runtime."},
    {"execute_sync", as_cfunction(fastcall_trampoline<kExecuteSync, statement_sync<core::pinned_execute>>), kFastcall,
     "execute_sync($self, sql, params)\n--\n\n"
     "Blocking execute; returns the affected-row count from the CommandComplete tag, on\n"
     "which Django's save and update paths rely to detect \"NotUpdated\"."},
    {"batch_execute_sync", as_cfunction(fastcall_trampoline<kBatchExecuteSync, batch_execute_sync>),
     kFastcall, "batch_execute_sync($self, sql)\n--\n\nMulti-statement DDL inside the pinned transaction."},
    {"commit", as_cfunction(noargs_trampoline<finish_async<kCommit>>), METH_NOARGS,
     "commit($self)\n--\n\nCommit the transaction — sends COMMIT and returns connection to pool."},
    {"rollback", as_cfunction(noargs_trampoline<finish_async<kRollback>>), METH_NOARGS,
     "rollback($self)\n--\n\nRollback the transaction — sends ROLLBACK and returns connection to pool."},
    {"commit_sync", as_cfunction(noargs_trampoline<finish_sync<kCommit>>), METH_NOARGS,
     "commit_sync($self)\n--\n\n"
     "Blocking commit, needed for Django's TestCase rollback and for any code path\n"
     "that manages transactions without an event loop. A COPY still open on the\n"
     "transaction is ended first. Raises RuntimeError when the transaction was\n"
     "rolled back instead (an earlier statement in it failed, or a COPY had to be\n"
     "ended), and on a pin with no block open when a COPY had to be ended; the\n"
     "transaction is finished either way."},
    {"rollback_sync", as_cfunction(noargs_trampoline<finish_sync<kRollback>>), METH_NOARGS,
     "rollback_sync($self)\n--\n\nSync rollback — paired with commit_sync for the test rollback path."},
    {"release_sync", as_cfunction(noargs_trampoline<release_sync>), METH_NOARGS,
     "release_sync($self)\n--\n\n"
     "Release the pinned connection of an autocommit pin. ``release_conn`` asks the\n"
     "backend, not the SQL sent, whether a block is open, sends ROLLBACK only then,\n"
     "and discards the connection when its state is indeterminate, as a pool does\n"
     "when a connection is put back. A failed statement inside a short\n"
     "BEGIN ... COMMIT block on the pin leaves the block open, and the release rolls\n"
     "it back. Sending ROLLBACK every time would make the server log a warning that\n"
     "no transaction is in progress on every release. A COPY still open on the pin\n"
     "is ended first, as commit and rollback end it."},
    {"transaction_status", as_cfunction(noargs_trampoline<transaction_status>), METH_NOARGS,
     "transaction_status($self)\n--\n\n"
     "The backend's transaction status of the pinned connection, as the ordinal of\n"
     "``psycopg.pq.TransactionStatus``, read from the last ReadyForQuery without an\n"
     "exchange with the server, except once after a COPY on the pin that was closed\n"
     "before its end, whose status the server is asked for first when nothing else\n"
     "runs on the pin. It never waits for the pin's other work. A released pin\n"
     "reports IDLE."},
    {"savepoint", as_cfunction(fastcall_trampoline<kSavepoint, savepoint_method<core::SavepointCommand::Set>>), kFastcall,
     "savepoint($self, name)\n--\n\nSet the savepoint ``name`` (used exactly, case included)."},
    {"savepoint_release", as_cfunction(fastcall_trampoline<kSavepointRelease, savepoint_method<core::SavepointCommand::Release>>),
     kFastcall,
     "savepoint_release($self, name)\n--\n\n"
     "Release the savepoint ``name``. A COPY still open on the transaction is ended\n"
     "first; one FROM STDIN that had to be aborted fails the block, and the release\n"
     "then raises RuntimeError instead."},
    {"savepoint_rollback", as_cfunction(fastcall_trampoline<kSavepointRollback, savepoint_method<core::SavepointCommand::RollbackTo>>),
     kFastcall,
     "savepoint_rollback($self, name)\n--\n\n"
     "Roll the transaction back to the savepoint ``name``. A COPY still open on the\n"
     "transaction is ended first."},
    {"copy_in", as_cfunction(fastcall_trampoline<kCopyIn, copy_in>), kFastcall,
     "copy_in($self, sql)\n--\n\n"
     "Run ``COPY ... FROM STDIN`` on this pinned connection (transaction or autocommit\n"
     "pin). Awaitable; resolves to a PgCopyIn. It stays on the pin's connection for\n"
     "the same reasons as ``copy_out_sync``."},
    {"copy_in_sync", as_cfunction(fastcall_trampoline<kCopyInSync, copy_in_sync>), kFastcall,
     "copy_in_sync($self, sql)\n--\n\nBlocking ``copy_in`` for the sync cursor path (releases the GIL)."},
    {"copy_out_sync", as_cfunction(fastcall_trampoline<kCopyOutSync, copy_out_sync>), kFastcall,
     "copy_out_sync($self, sql)\n--\n\n"
     "Run ``COPY ... TO STDOUT`` on this pinned connection (transaction or autocommit\n"
     "pin) and return the same streaming iterator as ``PgDriver.copy_out_sync``.\n"
     "\n"
     "Running the COPY on the pin's own connection matters twice over: inside a\n"
     "transaction it must see the transaction's uncommitted writes, and taking a\n"
     "second connection from the pool could wait forever when the pool is exhausted\n"
     "(a pool of size 1 already pinned by this very transaction, say), which Django's\n"
     "``TestCase`` makes likely since it wraps every test in a transaction.\n"
     "\n"
     "The returned object holds the shared connection handle only as a keepalive;\n"
     "commit, rollback and release still own the checkout. Finishing the pin in the\n"
     "middle of the COPY ends the stream on its next pull instead of hanging."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<TransactionRecord>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "builtins.PgTransaction",
    static_cast<int>(sizeof(TransactionObject)),
    0,
    kClassFlags,
    slots,
};

PyTypeObject* transaction_type = nullptr;

}  // namespace

PyTypeObject* transaction_type_object() { return class_object(transaction_type, spec); }

PyRef make_transaction(std::unique_ptr<TransactionState> state) {
    TransactionRecord record(std::move(state));
    PyTypeObject* type = transaction_type_object();
    if (type == nullptr) return {};
    return make_instance(type, std::move(record));
}

PyObject* driver_behind(PyObject* object) noexcept {
    if (object == nullptr || transaction_type == nullptr || Py_TYPE(object) != transaction_type) return object;
    return state_of(object).driver.get();
}

TransactionRecord::~TransactionRecord() {
    if (!state) return;
    if (state->creator_pid != core::current_pid()) {
        // A forked child: see the record's comment. Leaked on purpose, all
        // but the driver's reference, which is this process's own.
        PyRef driver = std::move(state->driver);
        (void)state.release();
        return;
    }
    // Finished or not, the release runs: on a finished pin it finds the slot
    // empty and sends nothing. Destruction never waits for the server, and
    // nobody waits for the release, nor for a statement of the pin: every
    // awaitable of this object held it, so none is left. A COPY still open
    // on the pin keeps its connection until it ends (see give_up).
    state->slot->give_up();
    try {
        core::shared_runtime().spawn(core::release_conn(state->slot));
    } catch (const std::exception&) {
        // Without a runtime the slot goes with its last handle, and the
        // checkout with it: back to the pool, to be judged at its next
        // checkout.
    }
}

}  // namespace zun::py
