#pragma once
// A small runtime for connection tests: one io_context thread where connects,
// connection tasks and operations run, and a one-thread pool for blocking
// name resolution. The test thread waits on futures (with a watchdog) and may
// play a fake server meanwhile.

#include "support/fake_server.hpp"

#include "wire/channel/client.hpp"
#include "wire/connect/connect.hpp"
#include "wire/channel/connection.hpp"
#include "wire/errors/error.hpp"
#include "wire/channel/simple_query.hpp"
#include "wire/connect/tls_connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zun::test {

namespace asio = boost::asio;

// A connected Client whose Connection runs on the runtime.
struct Opened {
    wire::Client client;
    std::shared_future<wire::WireResult<void>*> finished;  // the task's outcome
};

class ConnectRuntime {
public:
    ConnectRuntime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ConnectRuntime(const ConnectRuntime&) = delete;
    ConnectRuntime& operator=(const ConnectRuntime&) = delete;

    // Clients must be gone by now: their connections then finish on their
    // own, and only then is it safe to stop the thread under them.
    ~ConnectRuntime() {
        for (auto& task : tasks_) {
            if (task.wait_for(kWatchdog) != std::future_status::ready) {
                ADD_FAILURE() << "watchdog: a connection task did not finish";
            }
        }
        work_.reset();
        io_.stop();
        thread_.join();
        blocking_.join();
    }

    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::any_io_executor blocking() { return blocking_.get_executor(); }

    // Runs `op` on the runtime thread; nullopt when the watchdog ran out.
    template <class T>
    std::optional<T> run(asio::awaitable<T> op, std::chrono::seconds watchdog = kWatchdog) {
        auto future = spawn(std::move(op));
        if (future.wait_for(watchdog) != std::future_status::ready) {
            ADD_FAILURE() << "watchdog: the operation did not complete";
            return std::nullopt;
        }
        return future.get();
    }

    template <class T>
    std::future<T> spawn(asio::awaitable<T> op) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(
            io_,
            [op = std::move(op), promise]() mutable -> asio::awaitable<void> {
                promise->set_value(co_await std::move(op));
            },
            [promise](std::exception_ptr failure) {
                if (failure) promise->set_exception(failure);
            });
        return future;
    }

    // Runs the Connection on the runtime; the future gives its outcome.
    std::shared_future<wire::WireResult<void>*> run_connection(wire::Connection fresh) {
        auto connection = std::make_shared<wire::Connection>(std::move(fresh));
        auto outcome = std::make_shared<std::optional<wire::WireResult<void>>>();
        auto promise = std::make_shared<std::promise<wire::WireResult<void>*>>();
        std::shared_future<wire::WireResult<void>*> finished = promise->get_future().share();
        asio::co_spawn(io_, connection->run(),
                       [connection, outcome, promise](std::exception_ptr failure, wire::WireResult<void> result) {
                           if (failure) ADD_FAILURE() << "the connection task threw";
                           outcome->emplace(std::move(result));
                           promise->set_value(&**outcome);
                       });
        // The outcome lives as long as the runtime keeps it.
        outcomes_.push_back(outcome);
        tasks_.push_back(finished);
        return finished;
    }

    // The Connection is started on the runtime at once, as the driver does.
    Opened start(wire::NewConnection fresh) {
        auto finished = run_connection(std::move(fresh.connection));
        return Opened{std::move(fresh.client), std::move(finished)};
    }

    std::optional<wire::WireResult<Opened>> connect(wire::Config config, wire::TlsConnector tls) {
        auto connected = run(wire::connect(std::move(config), std::move(tls), blocking()));
        if (!connected) return std::nullopt;
        if (!*connected) return wire::WireResult<Opened>(std::move(*connected).error());
        return wire::WireResult<Opened>(start(std::move(**connected)));
    }

    // The text of every row's first column, or the error; for tests.
    wire::WireResult<std::vector<std::optional<std::string>>> query_column(const wire::Client& client,
                                                                           std::string_view sql) {
        auto messages = run(client.simple_query(sql));
        if (!messages) return wire::Error::of_kind(wire::ErrorKind::Timeout);
        if (!*messages) return std::move(*messages).error();
        std::vector<std::optional<std::string>> values;
        for (const auto& message : **messages) {
            const auto* row = message.as_row();
            if (!row) continue;
            auto value = row->try_get(0);
            if (!value) return std::move(value).error();
            values.push_back(*value ? std::optional<std::string>(std::string(**value)) : std::nullopt);
        }
        return values;
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_{1};
    std::vector<std::shared_ptr<std::optional<wire::WireResult<void>>>> outcomes_;
    std::vector<std::shared_future<wire::WireResult<void>*>> tasks_;
    std::thread thread_;
};

// No TLS verification; enough for sslmode disable, prefer and require.
inline wire::TlsConnector plain_connector() {
    auto built = wire::build_tls_connector(wire::TlsConnectorOptions{});
    if (!built) {
        ADD_FAILURE() << "TLS connector: " << built.error();
        std::abort();
    }
    return std::move(built).value();
}

inline std::string cause_chain(const wire::Error& error) {
    std::string text = error.to_string();
    for (const ErrorSource* cause = error.cause(); cause != nullptr; cause = cause->source()) {
        text += ": " + cause->to_string();
    }
    return text;
}

inline std::string first_cause(const wire::Error& error) {
    return error.cause() ? error.cause()->to_string() : "<none>";
}

}  // namespace zun::test
