#pragma once
// How the pool obtains a new server connection. The pool knows nothing of
// credentials or TLS: it hands its Config to a ConnectionFactory and gets
// back a ready Client whose I/O task already runs, together with the handle
// that lets the pool stop that task when it drops the connection.
//
// PlainConnector is the factory of a driver without a credential provider.
// A credential-aware factory implements the same interface: it opens the
// connection from its own copy of the Config carrying the current
// credential, and spawns the I/O task with spawn_drive_connection.

#include "core/runtime/runtime.hpp"
#include "core/runtime/task_handle.hpp"
#include "wire/channel/client.hpp"
#include "wire/config/config.hpp"
#include "wire/channel/connection.hpp"
#include "wire/errors/error.hpp"
#include "wire/connect/tls_connector.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace zun::core {

// Whom a new connection is opened for: a checkout that a caller waits on,
// or the pool's warm-up, which nobody waits on. A factory that runs the
// user's code hands an exception of that code meant for the caller inside
// its error (ForeignExceptionError); nobody can raise one for the warm-up.
enum class OpenedFor : std::uint8_t { caller, warm_up };

// A new connection as a factory hands it to the pool.
struct OpenedConnection {
    wire::Client client;
    // The task driving the connection's I/O (drive_connection).
    TaskHandle driver;
};

class ConnectionFactory {
public:
    virtual ~ConnectionFactory() = default;

    // Opens one connection. The pool runs this as a task of its own on a
    // strand of the runtime's workers, so sockets and timers made here
    // outlive any blocking call that asked for the connection; when a
    // creation limit runs out, the pool stops that task. `config` stays valid
    // until the returned awaitable is done.
    virtual boost::asio::awaitable<wire::WireResult<OpenedConnection>> create(const wire::Config& config,
                                                                              OpenedFor opened_for) = 0;

    // The TLS settings a CancelRequest to one of this factory's connections
    // negotiates with; nullptr when it has none to offer (its connections
    // are then never cancelled by an interrupted blocking call).
    virtual const wire::TlsConnector* cancel_tls() const noexcept { return nullptr; }
};

// Runs a connection's I/O task until it ends: every Client handle gone, the
// connection failed, or the task was stopped. Its outcome is of no use to
// anyone (a client finds out through its requests) and is dropped.
boost::asio::awaitable<void> drive_connection(wire::Connection connection);

// Starts drive_connection on a strand of its own over `executor`, which
// must be the runtime's worker executor (or a strand of it).
TaskHandle spawn_drive_connection(Runtime::executor_type executor, wire::Connection connection);

class PlainConnector final : public ConnectionFactory {
public:
    explicit PlainConnector(wire::TlsConnector tls) : tls_(std::move(tls)) {}

    // wire::connect with the Config as it is (its own user and password)
    // and the driver's TLS settings, then the I/O task is spawned on the
    // runtime this runs on. No retry; a failure is connect's Error.
    boost::asio::awaitable<wire::WireResult<OpenedConnection>> create(const wire::Config& config,
                                                                      OpenedFor opened_for) override;
    const wire::TlsConnector* cancel_tls() const noexcept override { return &tls_; }

private:
    wire::TlsConnector tls_;
};

}  // namespace zun::core
