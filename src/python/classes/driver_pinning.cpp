/*
 * Implements PgDriver.begin and PgDriver.pin through one template that differs only in the opening
 * call and the drop note. It holds the driver and checks that it can be used. It then builds the
 * transaction state from the driver's prepared-statement settings and the current pid. Only after
 * that does it open the session on the pool with run_blocking.
 */
#include "python/classes/driver_pinning.hpp"

#include "core/sessions/pinned_session.hpp"
#include "core/runtime/runtime.hpp"
#include "python/conversions/errors_to_py.hpp"
#include "python/classes/py_driver.hpp"
#include "python/blocking/completed_call.hpp"
#include "python/blocking/run_blocking.hpp"
#include "python/classes/transaction.hpp"

#include <memory>
#include <utility>

namespace zun::py {

namespace {

template <auto Open, const char* Done>
PyObject* open_transaction(PyObject* self) {
    auto* instance = instance_of<DriverRecord>(self);
    auto hold = hold_shared(instance->hold);
    if (!hold) return nullptr;
    const DriverState& driver = *instance->record.state;
    if (!ensure_usable(driver)) return nullptr;
    // The slot starts as nullptr and is filled only after the open succeeds; a failed open
    // discards the state.
    auto state = std::make_unique<TransactionState>(TransactionState{
        PyRef::borrow(self), nullptr, driver.gate, driver.prepared_max, driver.prepared_statements,
        core::current_pid()});
    // `Open` is given the pool itself and runs to completion with the calling thread blocked.
    auto opened = run_blocking(Open(driver.pool));
    if (!opened) return hand_over(db_error_to_py(std::move(opened).error()), Done);
    state->slot = std::move(*opened);
    return hand_over(make_transaction(std::move(state)).release(), Done);
}

// Passed to hand_over as `Done`, each note says what dropping the returned object does.
constexpr char kBeginDropped[] = "the transaction it began was dropped, which rolls it back";
constexpr char kPinDropped[] = "the pin it made was dropped, which gives its connection back";

}  // namespace

PyObject* driver_begin(PyObject* self) { return open_transaction<core::begin_session, kBeginDropped>(self); }

PyObject* driver_pin(PyObject* self) { return open_transaction<core::pin_session, kPinDropped>(self); }

}  // namespace zun::py
