#pragma once
// The last step of every receiver-mode awaitable method: the operation is
// spawned first, as a detached task that owns everything it uses, and the
// returned PgAwaitable holds the receiving end of its outcome. No event loop
// needs to run at the call; the operation runs whether or not the awaitable
// is ever awaited, and an outcome nobody receives is dropped on the runtime.

#include "core/credentials/credential_state.hpp"
#include "core/outcomes/query_outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zun::py {

// A new reference to the awaitable, which keeps `driver` (the PgDriver the
// operation belongs to) alive until it settles; or nullptr with an exception
// set (the task then runs on and its outcome is dropped). Requires the
// interpreter lock, which it releases only to build the runtime at its
// first use.
PyObject* start_receiver_operation(PyObject* driver, boost::asio::awaitable<core::QueryOutcome> operation);

// The same for an operation of a driver with a credential (when `credential`
// is not null): the task renews an expired credential first
// (core::deliver_with_usable_credential), and a cancel of the awaitable ends
// its wait for that renewal at once.
PyObject* start_receiver_operation(PyObject* driver, std::shared_ptr<core::CredentialState> credential,
                                   boost::asio::awaitable<core::QueryOutcome> operation);

}  // namespace zun::py
