#pragma once
// PgCopyOut: the iterator over one COPY ... TO STDOUT in flight.

#include "core/sessions/copy_out.hpp"
#include "python/capi/py_class.hpp"
#include "python/capi/py_ref.hpp"

#include <cstdint>

namespace zun::py {

// The COPY one PgCopyOut reads; dropping it gives the connection back. In a
// forked child it is left untouched.
struct CopyOutRecord {
    // The PgDriver the COPY belongs to, alive as long as the COPY object.
    // Never the transaction it was started on: a transaction dropped while
    // the COPY is open keeps its connection until the COPY ends
    // (core::SessionSlot::give_up), and one dropped after that rolls back
    // at once, whatever still holds this object.
    PyRef driver;
    core::CopyOutStatePtr state;
    std::uint32_t creator_pid = 0;

    CopyOutRecord(PyRef d, core::CopyOutStatePtr s, std::uint32_t pid) noexcept
        : driver(std::move(d)), state(std::move(s)), creator_pid(pid) {}
    CopyOutRecord(CopyOutRecord&&) noexcept = default;
    CopyOutRecord& operator=(CopyOutRecord&&) = delete;
    ~CopyOutRecord();
};

using CopyOutObject = PyInstance<CopyOutRecord>;

// The PgCopyOut class, created at first use and kept for the life of the
// process. Borrowed; nullptr with an exception set if it cannot be created.
PyTypeObject* copy_out_type_object();

// A new PgCopyOut holding the only other handle on `state`, and the driver
// behind `owner` (the PgDriver or PgTransaction it was started on); if the
// object cannot be made the state is released at once and the exception is
// set.
PyRef copy_out_into_py(core::CopyOutStatePtr state, PyObject* owner);

}  // namespace zun::py
