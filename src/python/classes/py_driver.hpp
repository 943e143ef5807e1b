#pragma once
// PgDriver: the pooled driver object that PgDriver.connect builds.

#include "core/credentials/credential_state.hpp"
#include "core/pool/pool.hpp"
#include "core/statements/stmt_gate.hpp"
#include "python/capi/py_class.hpp"
#include "wire/connect/tls_connector.hpp"

#include <cstdint>
#include <memory>

namespace zun::py {

// What one driver shares with the operations it starts; never changed after
// PgDriver.connect. Operations clone the handles they need under the
// interpreter lock and let them go after their outcome is converted.
struct DriverState {
    core::Pool pool;
    std::shared_ptr<core::StmtGate> gate;
    // Cap on each connection's statement cache; 0: no cap.
    std::uint64_t prepared_max = 0;
    // Also handed to every cancel request.
    wire::TlsConnector tls;
    bool prepared_statements = true;
    // The process that built the driver. Its pool's sockets and tasks belong
    // to that process's runtime, which does not run in a forked child.
    std::uint32_t creator_pid = 0;
    // Present exactly when a credential_provider was given.
    std::shared_ptr<core::CredentialState> credential;
};

// The record a PgDriver owns. Dropping it closes the pool, without waiting,
// and lets go of the shared handles, so the pool goes once no operation
// holds it either; except in a forked child: there the handles are left
// untouched, since releasing them would shut down sockets the parent still
// uses and take locks the parent's threads may have held at the fork.
struct DriverRecord {
    std::unique_ptr<DriverState> state;

    explicit DriverRecord(std::unique_ptr<DriverState> s) noexcept : state(std::move(s)) {}
    DriverRecord(DriverRecord&&) noexcept = default;
    DriverRecord& operator=(DriverRecord&&) = delete;
    ~DriverRecord();
};

using DriverObject = PyInstance<DriverRecord>;

// The PgDriver class, created at first use and kept for the life of the
// process. Borrowed; nullptr with an exception set if it cannot be created.
PyTypeObject* driver_type_object();

// The guard every pool-using PgDriver method runs once its arguments are
// converted and before its parameters are: false with ConnectionError set
// when the driver was built in another process (a forked parent) or its
// credential is past its stated expiry and cannot be renewed (a renewal runs
// here, with the interpreter lock released; once the driver is closed, the
// closed pool's error instead), with RuntimeError set when called from inside the driver's own credential
// provider, with the provider's own exception when an interrupt or an exit
// request ended its call, and with a signal handler's exception set when
// Ctrl-C ended the renewal.
bool ensure_usable(const DriverState& state);

// ensure_usable for an awaitable method, whose calling thread may serve an
// event loop that a provider call must not hold up: the same checks but the
// renewal, which its task runs instead, first thing, with
// core::with_usable_credential when the driver has a credential (its
// failure is the outcome to resolve with).
bool ensure_usable_for_task(const DriverState& state);

}  // namespace zun::py
