#pragma once
// A detached task that can still be stopped from outside: the I/O task of a
// pooled connection, which the pool stops when it drops the connection, and
// a connection being opened, which a creation limit abandons.
//
// Asio delivers a cancellation through a slot that must not be touched
// while the task itself runs on another thread. The task therefore runs on a
// strand of its own and the stop request is posted to that strand: it can
// never race with the task's own steps, whichever thread asks for it.
// Dropping the handle neither stops nor waits for the task.

#include <atomic>
#include <exception>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

namespace zun::core {

class TaskHandle {
public:
    // A strand, of any executor: one over the io_context's own executor
    // type (asio::make_strand(runtime.executor())) is stored inside the
    // type-erased executor, so that every step of the task runs without an
    // allocation or a second layer of type erasure.
    using Strand = boost::asio::any_io_executor;

    TaskHandle() noexcept = default;

    // Starts `task` on `strand`, which should serve this task alone (a
    // stop request cancels whatever the strand's task is waiting for).
    static TaskHandle spawn(Strand strand, boost::asio::awaitable<void> task);

    // Asks the task to stop: its current wait completes as cancelled
    // (terminal cancellation). Does nothing once the task has ended or for an
    // empty handle; never waits.
    void stop() const;

    // True once the task has ended, by itself or after stop(); false for an
    // empty handle.
    bool is_finished() const noexcept {
        return state_ && state_->finished.load(std::memory_order_acquire);
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    struct State {
        explicit State(Strand s) : strand(std::move(s)) {}
        Strand strand;
        // Touched only on `strand`.
        boost::asio::cancellation_signal signal;
        std::atomic<bool> finished{false};
    };

    explicit TaskHandle(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace zun::core
