#pragma once
// PgCopyIn: one COPY ... FROM STDIN in flight, fed by the Python layer.

#include "core/sessions/copy_in.hpp"
#include "python/capi/py_class.hpp"
#include "python/capi/py_ref.hpp"

#include <cstdint>

namespace zun::py {

// The COPY one PgCopyIn owns; dropping it unfinished aborts the COPY once no
// operation of it is running. In a forked child it is left untouched.
struct CopyInRecord {
    // The PgDriver the COPY belongs to, alive as long as the COPY object.
    // Never the transaction it was started on: a transaction dropped while
    // the COPY is open keeps its connection until the COPY ends
    // (core::SessionSlot::give_up), and one dropped after that rolls back
    // at once, whatever still holds this object.
    PyRef driver;
    core::CopyInStatePtr state;
    std::uint32_t creator_pid = 0;
    // Given up with the object: nobody waits for the abort of a COPY left
    // unfinished, which a write still running holds up
    // (core::abandoned_copy_ticket).
    core::GiveUpTicket ticket;

    CopyInRecord(PyRef d, core::CopyInStatePtr s, std::uint32_t pid) noexcept
        : driver(std::move(d)), state(std::move(s)), creator_pid(pid) {}
    CopyInRecord(CopyInRecord&&) noexcept = default;
    CopyInRecord& operator=(CopyInRecord&&) = delete;
    ~CopyInRecord();
};

using CopyInObject = PyInstance<CopyInRecord>;

// The PgCopyIn class, created at first use and kept for the life of the
// process. Borrowed; nullptr with an exception set if it cannot be created.
PyTypeObject* copy_in_type_object();

// A new PgCopyIn holding the only other handle on `state`, and the driver
// behind `owner` (the PgDriver or PgTransaction it was started on, may be
// null); if the object cannot be made the state is released at once (the
// COPY is aborted) and the exception is set.
PyRef copy_in_into_py(core::CopyInStatePtr state, PyObject* owner);

}  // namespace zun::py
