#pragma once
// The last step of every receiver-mode awaitable method: the operation is
// spawned first, as a detached task that owns everything it uses, and the
// returned PgAwaitable holds the receiving end of its outcome. No event loop
// needs to run at the call; the operation runs whether or not the awaitable
// is ever awaited, and an outcome nobody receives is dropped on the runtime.

#include "core/credentials/credential_state.hpp"
#include "core/outcomes/query_outcome.hpp"
#include "core/runtime/cancel_cell.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zun::py {

// A new reference to the awaitable, which keeps `owner` (the object whose
// method this is: a PgDriver, PgTransaction or PgCopyIn) alive until it
// settles; or nullptr with an exception set (the task then runs on and its
// outcome is dropped). A cancel of the awaitable marks `cell`, when given:
// the operation's way to learn that nobody waits for it. Requires the
// interpreter lock, which it releases only to build the runtime at its
// first use.
PyObject* start_receiver_operation(PyObject* owner, boost::asio::awaitable<core::QueryOutcome> operation,
                                   std::shared_ptr<core::CancelCell> cell = nullptr);

// The same for an operation of a driver with a credential (when `credential`
// is not null): the task renews an expired credential first
// (core::deliver_with_usable_credential), and a cancel of the awaitable ends
// its wait for that renewal at once.
PyObject* start_receiver_operation(PyObject* owner, std::shared_ptr<core::CredentialState> credential,
                                   boost::asio::awaitable<core::QueryOutcome> operation,
                                   std::shared_ptr<core::CancelCell> cell = nullptr);

}  // namespace zun::py
