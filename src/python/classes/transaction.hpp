#pragma once
// PgTransaction: one pinned server connection, inside a transaction block
// (PgDriver.begin) or as an autocommit pin (PgDriver.pin).

#include "core/sessions/session_slot.hpp"
#include "core/statements/stmt_gate.hpp"
#include "python/capi/py_class.hpp"
#include "python/capi/py_ref.hpp"

#include <cstdint>
#include <memory>

namespace zun::py {

struct TransactionState {
    // The PgDriver the pin came from, alive as long as the pin is.
    PyRef driver;
    core::SessionSlotPtr slot;
    // The driver's own gate: texts run through the pin and through the
    // driver are counted together.
    std::shared_ptr<core::StmtGate> gate;
    std::uint64_t prepared_max = 0;
    bool prepared_statements = true;
    std::uint32_t creator_pid = 0;
};

// The pin one PgTransaction owns. Dropping it, finished or not, spawns the
// release of its slot (a rollback when a block is open) and never waits;
// in a forked child the state is left untouched instead.
struct TransactionRecord {
    std::unique_ptr<TransactionState> state;

    explicit TransactionRecord(std::unique_ptr<TransactionState> s) noexcept : state(std::move(s)) {}
    TransactionRecord(TransactionRecord&&) noexcept = default;
    TransactionRecord& operator=(TransactionRecord&&) = delete;
    ~TransactionRecord();
};

using TransactionObject = PyInstance<TransactionRecord>;

// The PgTransaction class, created at first use and kept for the life of the
// process. Borrowed; nullptr with an exception set if it cannot be created.
PyTypeObject* transaction_type_object();

// A new PgTransaction owning `state`; on failure the state is released as
// on destruction and the exception is set.
PyRef make_transaction(std::unique_ptr<TransactionState> state);

// The PgDriver behind `object`: a PgTransaction's driver, or `object`
// itself (a PgDriver, or null). Borrowed.
PyObject* driver_behind(PyObject* object) noexcept;

}  // namespace zun::py
