#pragma once
// A Client and its running Connection over a socket pair whose other end a
// FakeServer plays. The connection task runs on an io_context thread of its
// own; operations run on a second io_context with its own thread, so every
// test crosses threads the way the driver does.

#include "support/fake_server.hpp"

#include "wire/channel/client.hpp"
#include "wire/channel/connection.hpp"
#include "wire/errors/error.hpp"
#include "wire/connect/pg_stream.hpp"
#include "wire/channel/ready_status_cell.hpp"
#include "wire/channel/request.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace zun::test {

namespace asio = boost::asio;

// Waits for a future, failing the test (and returning nullopt) when the
// watchdog runs out.
template <class T>
std::optional<T> await_future(std::future<T>& future) {
    if (future.wait_for(kWatchdog) != std::future_status::ready) {
        ADD_FAILURE() << "watchdog: the operation did not complete";
        return std::nullopt;
    }
    return future.get();
}

// The backend type byte of a decoded message, for compact expectations.
inline char tag_of(const wire::backend::Message& message) {
    namespace b = wire::backend;
    return std::visit(
        [](const auto& m) -> char {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, b::BindComplete>) return '2';
            else if constexpr (std::is_same_v<M, b::ParseComplete>) return '1';
            else if constexpr (std::is_same_v<M, b::CloseComplete>) return '3';
            else if constexpr (std::is_same_v<M, b::CommandComplete>) return 'C';
            else if constexpr (std::is_same_v<M, b::CopyInResponse>) return 'G';
            else if constexpr (std::is_same_v<M, b::CopyOutResponse>) return 'H';
            else if constexpr (std::is_same_v<M, b::CopyBothResponse>) return 'W';
            else if constexpr (std::is_same_v<M, b::CopyData>) return 'd';
            else if constexpr (std::is_same_v<M, b::CopyDone>) return 'c';
            else if constexpr (std::is_same_v<M, b::DataRow>) return 'D';
            else if constexpr (std::is_same_v<M, b::EmptyQueryResponse>) return 'I';
            else if constexpr (std::is_same_v<M, b::NoData>) return 'n';
            else if constexpr (std::is_same_v<M, b::ParameterDescription>) return 't';
            else if constexpr (std::is_same_v<M, b::PortalSuspended>) return 's';
            else if constexpr (std::is_same_v<M, b::ReadyForQuery>) return 'Z';
            else if constexpr (std::is_same_v<M, b::RowDescription>) return 'T';
            else return '?';
        },
        message);
}

class ConnectionHarness {
public:
    explicit ConnectionHarness(std::deque<wire::BackendMessage> held_back = {},
                               wire::ServerParameters parameters = {})
        : ops_work_(asio::make_work_guard(ops_)) {
        auto [server, client_fd] = FakeServer::socket_pair();
        server_ = std::move(server);
        auto [sender, receiver] = wire::make_request_channel();
        ready_ = wire::ReadyStatusCell::create('I');
        // As a real connection has it: requests are written by the thread
        // that makes them while the connection's writer is idle.
        direct_ = std::make_shared<wire::DirectWrite>();
        client_.emplace(std::move(sender), wire::SslMode::Disable, wire::SslNegotiation::Postgres, 42, 4242, ready_,
                        direct_);
        wire::PgStream stream(
            wire::PgStream::UnixSocket(conn_ctx_, asio::local::stream_protocol(), client_fd));
        connection_ = std::make_unique<wire::Connection>(std::move(stream), BytesMut(), std::move(held_back),
                                                         std::move(parameters), std::move(receiver), ready_, direct_);
        done_ = done_promise_.get_future().share();
        asio::co_spawn(conn_ctx_, connection_->run(),
                       [this](std::exception_ptr failure, wire::WireResult<void> outcome) {
                           if (failure) ADD_FAILURE() << "the connection task threw";
                           outcome_.emplace(std::move(outcome));
                           done_promise_.set_value();
                       });
        conn_thread_ = std::thread([this] { conn_ctx_.run(); });
        ops_thread_ = std::thread([this] { ops_.run(); });
    }

    ConnectionHarness(const ConnectionHarness&) = delete;
    ConnectionHarness& operator=(const ConnectionHarness&) = delete;

    ~ConnectionHarness() {
        client_.reset();
        server_.close();
        const bool finished = done_.wait_for(kWatchdog) == std::future_status::ready;
        if (!finished) {
            ADD_FAILURE() << "watchdog: the connection task did not finish";
            // Its suspended coroutines refer to the connection: keep it.
            (void)connection_.release();
            conn_ctx_.stop();
        }
        conn_thread_.join();
        connection_.reset();
        ops_work_.reset();
        ops_.stop();
        ops_thread_.join();
    }

    FakeServer& server() { return server_; }
    wire::Client& client() { return *client_; }
    wire::ClientInner& inner() { return *client_->inner(); }
    const std::shared_ptr<wire::ReadyStatusCell>& ready_status() const { return ready_; }
    asio::io_context& ops_context() { return ops_; }
    // Where the connection task runs; a job posted there holds the task up.
    asio::io_context& connection_context() { return conn_ctx_; }
    const std::shared_ptr<wire::DirectWrite>& direct_write() const { return direct_; }

    // Drops the test's Client; operations holding the ClientInner keep the
    // connection open.
    void drop_client() { client_.reset(); }

    // Runs `op` on the operations thread.
    template <class T>
    std::future<T> spawn(asio::awaitable<T> op) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(
            ops_,
            [op = std::move(op), promise]() mutable -> asio::awaitable<void> {
                promise->set_value(co_await std::move(op));
            },
            [promise](std::exception_ptr failure) {
                if (failure) promise->set_exception(failure);
            });
        return future;
    }

    // The task's outcome, once it has finished; nullopt when it did not
    // finish in time. Taken once.
    std::optional<wire::WireResult<void>> outcome() {
        if (done_.wait_for(kWatchdog) != std::future_status::ready) {
            ADD_FAILURE() << "watchdog: the connection task did not finish";
            return std::nullopt;
        }
        return std::move(outcome_);
    }

    bool finished() const { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    // A copy of the server parameters, read on the connection's thread.
    wire::ServerParameters parameters() {
        if (finished()) return connection_->parameters();
        std::promise<wire::ServerParameters> promise;
        auto future = promise.get_future();
        asio::post(conn_ctx_, [&] { promise.set_value(connection_->parameters()); });
        return await_future(future).value_or(wire::ServerParameters{});
    }

private:
    asio::io_context ops_;
    asio::executor_work_guard<asio::io_context::executor_type> ops_work_;
    asio::io_context conn_ctx_;
    std::unique_ptr<wire::Connection> connection_;
    FakeServer server_{-1};
    std::shared_ptr<wire::ReadyStatusCell> ready_;
    std::shared_ptr<wire::DirectWrite> direct_;
    std::optional<wire::Client> client_;
    std::promise<void> done_promise_;
    std::shared_future<void> done_;
    std::optional<wire::WireResult<void>> outcome_;
    std::thread conn_thread_;
    std::thread ops_thread_;
};

}  // namespace zun::test
