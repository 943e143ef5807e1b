#include "python/classes/driver_async.hpp"

#include "core/operations/query.hpp"
#include "core/operations/query_many.hpp"
#include "core/operations/run_into_slot.hpp"
#include "core/operations/server_version.hpp"
#include "core/credentials/usable_credential.hpp"
#include "python/capi/arg_convert.hpp"
#include "python/awaiting/awaitable.hpp"
#include "python/classes/py_driver.hpp"
#include "python/conversions/py_to_param.hpp"
#include "python/awaiting/receiver_method.hpp"
#include "python/awaiting/spawn_task.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zun::py {

namespace {

namespace asio = boost::asio;

const DriverState& state_of(PyObject* self) { return *instance_of<DriverRecord>(self)->record.state; }
HoldFlag& hold_of(PyObject* self) { return instance_of<DriverRecord>(self)->hold; }

template <class T, class Convert>
bool convert_arg(PyObject* obj, const char* name, T& out, Convert&& convert) {
    auto value = convert(obj);
    if (!value) {
        add_processing_note(name);
        return false;
    }
    out = std::move(*value);
    return true;
}

// What a cancellable statement takes from the driver, cloned under the lock.
using StatementInputs = core::PooledStatement;

asio::awaitable<core::QueryOutcome> query_operation(StatementInputs in, std::shared_ptr<core::CancelCell> cell) {
    if (in.prepared) {
        return core::query_prepared_cancellable(std::move(in.pool), std::move(in.gate), in.prepared_max,
                                                std::move(in.sql), std::move(in.params), std::move(in.tls),
                                                std::move(cell), std::move(in.early));
    }
    return core::query_unprepared_cancellable(std::move(in.pool), std::move(in.sql), std::move(in.params),
                                              std::move(in.tls), std::move(cell), std::move(in.early));
}

asio::awaitable<core::QueryOutcome> execute_operation(StatementInputs in, std::shared_ptr<core::CancelCell> cell) {
    if (in.prepared) {
        return core::execute_prepared_cancellable(std::move(in.pool), std::move(in.gate), in.prepared_max,
                                                  std::move(in.sql), std::move(in.params), std::move(in.tls),
                                                  std::move(cell));
    }
    return core::execute_unprepared_cancellable(std::move(in.pool), std::move(in.sql), std::move(in.params),
                                                std::move(in.tls), std::move(cell));
}

asio::awaitable<core::QueryOutcome> as_dict_rows(asio::awaitable<core::QueryOutcome> operation,
                                                 std::vector<std::string> names) {
    core::QueryOutcome outcome = co_await std::move(operation);
    auto* rows = outcome.get_if<core::QueryOutcome::WireRows>();
    if (rows == nullptr) co_return outcome;
    co_return core::QueryOutcome::DictRows{std::move(rows->rows), std::move(names), rows->columns.size()};
}

asio::awaitable<core::QueryOutcome> fetch_dicts_operation(StatementInputs in, std::shared_ptr<core::CancelCell> cell,
                                                          std::vector<std::string> names) {
    return as_dict_rows(query_operation(std::move(in), std::move(cell)), std::move(names));
}

asio::awaitable<void> slot_task(asio::awaitable<core::QueryOutcome> operation, SlotTaskSide task) {
    return core::run_into_slot(std::move(operation), std::move(task.slot),
                               WakeAwaitable{std::move(task.awaitable), std::move(task.waker)});
}

void spawn_slot_task(asio::awaitable<core::QueryOutcome> operation, SlotTaskSide task) {
    spawn_task(slot_task(std::move(operation), std::move(task)));
}

// The task of a statement begun here. When its request went out from this
// thread alone in flight (`sent_on`), the task's first step is to wait for the answer,
// whose arrival wakes a worker anyway: that worker starts the task, and none
// is woken just to start it (on a machine whose cores are all busy, every
// wake-up waits for the scheduler).
void spawn_begun_task(asio::awaitable<core::QueryOutcome> operation,
                      const std::shared_ptr<const wire::ClientInner>& sent_on, SlotTaskSide task) {
    if (!sent_on) {
        spawn_slot_task(std::move(operation), std::move(task));
        return;
    }
    runtime_for_spawn().spawn_behind(slot_task(std::move(operation), std::move(task)),
                                     [&sent_on] { return sent_on->answers_pending(); });
}

// Starts `operation` in a slot-mode task that fills the awaitable's slot and
// wakes its loop.
void spawn_into_slot(const DriverState& state, asio::awaitable<core::QueryOutcome> operation, SlotTaskSide task) {
    // The cell ends a wait for the credential's renewal; a driver without a
    // provider has no such wait, and takes no handle on it.
    std::shared_ptr<core::CancelCell> cell = state.credential ? task.cell : nullptr;
    spawn_slot_task(core::with_usable_credential(state.credential, std::move(cell), std::move(operation)),
                    std::move(task));
}

// The statement begun here on the loop's thread when that costs no wait (see
// core::start_statement_now): the checkout is taken here, and the runtime's
// task arms the cancel hook, sends the request and reads the answer.
// A credential that must be renewed first, or a checkout that must wait,
// leaves `in` to the task as before. When this statement is the only one in
// flight on the loop, and no loop of another thread runs statements beside
// it (LoopWaker::alone_in_flight), the loop's thread has nothing else to do
// until its answer comes: it sends the request itself, sparing the hand-over.
std::optional<core::BegunStatementRest> begin_here(const DriverState& state, core::StatementKind kind,
                                                  StatementInputs& in, SlotTaskSide& task) {
    if (state.credential && state.credential->credential_expired()) return std::nullopt;
    const auto sender = task.waker->alone_in_flight() ? core::BegunSender::Caller : core::BegunSender::ByLoad;
    return core::start_statement_now(kind, in, task.cell, sender);
}

// With `EarlyRows`, the rows of a result that comes in several batches reach
// the loop as they arrive, and their tuples are made while the server sends
// the rest (the plain query's rows only: a dictionary or model fetch makes
// its objects from the whole result), when the statement starts alone in
// flight on its loop (see early_rows_to_loop).
template <auto Operation, core::StatementKind Kind, bool EarlyRows = false>
void start_statement_task(const DriverState& state, StatementInputs in, SlotTaskSide task) {
    if constexpr (EarlyRows) {
        if (task.waker->alone_in_flight()) in.early = early_rows_to_loop(task);
    }
    if (auto begun = begin_here(state, Kind, in, task)) {
        spawn_begun_task(std::move(begun->rest), begun->sent_on, std::move(task));
        return;
    }
    auto cell = task.cell;
    spawn_into_slot(state, Operation(std::move(in), std::move(cell)), std::move(task));
}

// The steps after argument conversion shared by the statement methods:
// ensure_usable, parameters, running loop, awaitable, task. `start(inputs,
// task side)` spawns the task.
template <class Start>
PyObject* start_statement(PyObject* self, std::string sql, const std::vector<PyRef>& items,
                          std::optional<ModelSpec> model_spec, Start&& start) {
    const DriverState& state = state_of(self);
    if (!ensure_usable_for_task(state)) return nullptr;
    auto params = collect_params(items);
    if (!params) return nullptr;
    PyRef loop = running_loop();
    if (!loop) return nullptr;
    NewSlotAwaitable made = new_slot_awaitable(self, loop.get(), std::move(model_spec));
    if (!made.object) return nullptr;
    StatementInputs inputs{std::move(sql),
                           std::move(*params),
                           state.pool,
                           state.gate,
                           static_cast<std::size_t>(state.prepared_max),
                           state.tls,
                           state.prepared_statements};
    start(state, std::move(inputs), std::move(made.task));
    return made.object.release();
}

template <auto Operation, core::StatementKind Kind, bool EarlyRows = false>
PyObject* statement_method(PyObject* self, const Args<2>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    std::string sql;
    std::vector<PyRef> items;
    if (!convert_arg(args[0], "sql", sql, text_arg) || !convert_arg(args[1], "params", items, sequence_arg))
        return nullptr;
    return start_statement(self, std::move(sql), items, std::nullopt,
                           &start_statement_task<Operation, Kind, EarlyRows>);
}

// One item of query_many's list: a 2-tuple (sql, params). Sets the error
// (without the note) and returns false otherwise.
bool convert_batch_item(PyObject* item, std::string& sql, std::vector<PyRef>& items) {
    if (!PyTuple_Check(item)) {
        raise_not_instance(item, "tuple");
        return false;
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(item);
    if (size != 2) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd",
                     static_cast<Py_ssize_t>(2), size);
        return false;
    }
    auto text = text_arg(PyTuple_GET_ITEM(item, 0));
    if (!text) return false;
    auto params = sequence_arg(PyTuple_GET_ITEM(item, 1));
    if (!params) return false;
    sql = std::move(*text);
    items = std::move(*params);
    return true;
}

}  // namespace

PyObject* driver_query(PyObject* self, const Args<2>& args) {
    return statement_method<query_operation, core::StatementKind::Query, true>(self, args);
}

PyObject* driver_execute(PyObject* self, const Args<2>& args) {
    return statement_method<execute_operation, core::StatementKind::Execute>(self, args);
}

PyObject* driver_fetch_dicts(PyObject* self, const Args<3>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    std::string sql;
    std::vector<PyRef> items;
    std::vector<std::string> names;
    if (!convert_arg(args[0], "sql", sql, text_arg) || !convert_arg(args[1], "params", items, sequence_arg) ||
        !convert_arg(args[2], "attnames", names, text_sequence_arg))
        return nullptr;
    return start_statement(self, std::move(sql), items, std::nullopt,
                           [&names](const DriverState& state, StatementInputs in, SlotTaskSide task) {
                               if (auto begun = begin_here(state, core::StatementKind::Query, in, task)) {
                                   spawn_begun_task(as_dict_rows(std::move(begun->rest), std::move(names)),
                                                    begun->sent_on, std::move(task));
                                   return;
                               }
                               auto cell = task.cell;
                               spawn_into_slot(state,
                                               fetch_dicts_operation(std::move(in), std::move(cell), std::move(names)),
                                               std::move(task));
                           });
}

PyObject* driver_fetch_models(PyObject* self, const Args<5>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    std::string sql;
    std::vector<PyRef> items;
    std::vector<std::string> names;
    std::string db_alias;
    if (!convert_arg(args[0], "sql", sql, text_arg) || !convert_arg(args[1], "params", items, sequence_arg) ||
        !convert_arg(args[2], "attnames", names, text_sequence_arg) ||
        !convert_arg(args[4], "db_alias", db_alias, text_arg))
        return nullptr;
    ModelSpec spec{std::move(names), std::move(db_alias), PyRef::borrow(args[3])};
    return start_statement(self, std::move(sql), items, std::move(spec),
                           &start_statement_task<query_operation, core::StatementKind::Query>);
}

PyObject* driver_query_many(PyObject* self, const Args<1>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    std::vector<PyRef> list;
    if (!convert_arg(args[0], "queries", list, sequence_arg)) return nullptr;
    std::vector<std::pair<std::string, std::vector<PyRef>>> converted;
    converted.reserve(list.size());
    for (const PyRef& item : list) {
        std::string sql;
        std::vector<PyRef> items;
        if (!convert_batch_item(item.get(), sql, items)) {
            add_processing_note("queries");
            return nullptr;
        }
        converted.emplace_back(std::move(sql), std::move(items));
    }
    const DriverState& state = state_of(self);
    if (!ensure_usable_for_task(state)) return nullptr;
    std::vector<core::BatchQuery> queries;
    queries.reserve(converted.size());
    for (auto& [sql, items] : converted) {
        auto params = collect_params(items);
        if (!params) return nullptr;
        queries.push_back(core::BatchQuery{std::move(sql), std::move(*params)});
    }
    PyRef loop = running_loop();
    if (!loop) return nullptr;
    NewSlotAwaitable made = new_slot_awaitable(self, loop.get(), std::nullopt);
    if (!made.object) return nullptr;
    core::QueryBatch batch{std::move(queries),
                           made.task.cell,
                           state.pool,
                           state.gate,
                           static_cast<std::size_t>(state.prepared_max),
                           state.prepared_statements};
    spawn_into_slot(state, core::run_query_many(std::move(batch)), std::move(made.task));
    return made.object.release();
}

PyObject* driver_server_version(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const DriverState& state = state_of(self);
    if (!ensure_usable_for_task(state)) return nullptr;
    auto cell = std::make_shared<core::CancelCell>();
    return start_receiver_operation(self, state.credential, core::server_version(state.pool, cell), cell);
}

}  // namespace zun::py
