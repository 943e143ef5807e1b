/*
 * Runs a connection's I/O loop as a task of its own. Provides the plain factory, which connects
 * with the given Config and the driver's TLS settings, then hands the pool the client together
 * with the handle of that running task.
 */
#include "core/pool/connection_factory.hpp"

#include "common/forced_unwind.hpp"
#include "core/runtime/runtime.hpp"
#include "wire/connect/connect.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

namespace zun::core {

namespace asio = boost::asio;

asio::awaitable<void> drive_connection(wire::Connection connection) {
    try {
        (void)co_await connection.run();
    } catch (...) {
        rethrow_if_forced_unwind();
        // Same as an error outcome: the connection is over either way.
    }
}

TaskHandle spawn_drive_connection(Runtime::executor_type executor, wire::Connection connection) {
    // A strand of its own serializes the connection's handlers even when the worker executor runs
    // on several threads.
    return TaskHandle::spawn(asio::make_strand(std::move(executor)), drive_connection(std::move(connection)));
}

asio::awaitable<wire::WireResult<OpenedConnection>> PlainConnector::create(const wire::Config& config, OpenedFor) {
    Runtime& runtime = runtime_here();
    auto connected = co_await wire::connect(config, tls_, runtime.blocking_executor());
    // A connect failure is returned as it is, and no I/O task is spawned for it.
    if (!connected) co_return std::move(connected).error();
    wire::NewConnection fresh = std::move(connected).value();
    TaskHandle driver = spawn_drive_connection(runtime.executor(), std::move(fresh.connection));
    co_return OpenedConnection{std::move(fresh.client), std::move(driver)};
}

}  // namespace zun::core
