/*
 * Starts a COPY on a pool checkout of its own and hands the result to Python. Each entry point
 * first holds the driver record, then converts `sql`, then checks that the driver can be used.
 * copy_in spawns the start as a receiver operation and returns an awaitable. The two sync forms
 * run the start with run_blocking and convert what comes back, passing the COPY's drop note to
 * hand_over.
 */
#include "python/classes/driver_copy.hpp"

#include "core/sessions/copy_in.hpp"
#include "core/sessions/copy_out.hpp"
#include "python/capi/arg_convert.hpp"
#include "python/classes/copy_out.hpp"
#include "python/conversions/errors_to_py.hpp"
#include "python/conversions/marshal.hpp"
#include "python/classes/py_driver.hpp"
#include "python/awaiting/receiver_method.hpp"
#include "python/blocking/completed_call.hpp"
#include "python/blocking/run_blocking.hpp"

#include <string>
#include <utility>

namespace zun::py {

namespace {

// The driver of a COPY entry point, held and checked; nullptr with the
// exception set.
const DriverState* usable_driver(PyObject* self) {
    // The hold taken by the caller keeps this state alive.
    const DriverState& driver = *instance_of<DriverRecord>(self)->record.state;
    return ensure_usable(driver) ? &driver : nullptr;
}

// On refusal `out` is left untouched and the pending exception gets a note naming `sql`.
bool convert_sql(PyObject* obj, std::string& out) {
    auto text = text_arg(obj);
    if (!text) {
        add_processing_note("sql");
        return false;
    }
    out = std::move(*text);
    return true;
}

}  // namespace

PyObject* driver_copy_in(PyObject* self, const Args<1>& args) {
    // The driver is held before anything else; a refused hold ends the call before `sql` is
    // converted.
    auto hold = hold_shared(instance_of<DriverRecord>(self)->hold);
    if (!hold) return nullptr;
    std::string sql;
    if (!convert_sql(args[0], sql)) return nullptr;
    const DriverState& driver = *instance_of<DriverRecord>(self)->record.state;
    // The renewal of an expired credential and the checkout both wait inside
    // the task, never on the loop's thread.
    if (!ensure_usable_for_task(driver)) return nullptr;
    // One cell goes to both the COPY's operation and the receiver, so the task and the awaitable
    // share it.
    auto cell = std::make_shared<core::CancelCell>();
    return start_receiver_operation(self, driver.credential,
                                    core::start_copy_in_owned(driver.pool, std::move(sql), cell), cell);
}

PyObject* driver_copy_in_sync(PyObject* self, const Args<1>& args) {
    auto hold = hold_shared(instance_of<DriverRecord>(self)->hold);
    if (!hold) return nullptr;
    std::string sql;
    if (!convert_sql(args[0], sql)) return nullptr;
    const DriverState* driver = usable_driver(self);
    if (driver == nullptr) return nullptr;
    // The blocking form passes no cancel cell, and its outcome becomes a PgCopyIn or an exception.
    core::QueryOutcome outcome = run_blocking(core::start_copy_in_owned(driver->pool, std::move(sql)));
    return hand_over(result_into_py(std::move(outcome), self).release(), kCopyInStartDropped);
}

PyObject* driver_copy_out_sync(PyObject* self, const Args<1>& args) {
    auto hold = hold_shared(instance_of<DriverRecord>(self)->hold);
    if (!hold) return nullptr;
    std::string sql;
    if (!convert_sql(args[0], sql)) return nullptr;
    const DriverState* driver = usable_driver(self);
    if (driver == nullptr) return nullptr;
    // `started` is either a running COPY OUT or a database error; both paths use the same drop
    // note.
    auto started = run_blocking(core::start_copy_out_owned(driver->pool, std::move(sql)));
    if (!started) return hand_over(db_error_to_py(std::move(started).error()), kCopyOutStartDropped);
    return hand_over(copy_out_into_py(std::move(*started), self).release(), kCopyOutStartDropped);
}

}  // namespace zun::py
