#pragma once
// The asynchronous runtime that lives inside the Python process.
//
// One io_context run by a fixed number of worker threads runs every spawned
// task: the I/O task of each server connection, operation tasks, warm-up,
// the credential refresher, cancel requests. Blocking work (name resolution,
// credential-provider calls, event-loop wake-ups) goes to a BlockingPool so
// that it never holds up a worker.
//
// A blocking Python method does not hand its operation to a worker and wait
// for the reply: it runs the operation itself with block_on, on the calling
// thread, while the connection's I/O task runs on a worker. Many Python
// threads can thus decode results in parallel, and the only cross-thread
// traffic is with the I/O task.
//
// One runtime per process id. A forked child inherits the parent's runtime
// as memory only (its threads do not exist in the child), so every use goes
// through shared_runtime(), which compares the process id and builds the
// child its own runtime. Process runtimes are never torn down: no thread is
// joined while the interpreter finalises. At process exit their workers are
// only stopped (see runtime_exit.hpp), before OpenSSL frees its global state.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/runtime/block_interrupt.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_inbox.hpp"

namespace zun::core {

// Environment variable holding the number of worker threads.
inline constexpr const char* kWorkerThreadsEnv = "ZUN_WORKER_THREADS";

// The worker count a value of ZUN_WORKER_THREADS asks for (nullopt: the
// variable is absent). Anything but an optional "+" followed by ASCII digits
// that fit in 64 bits, in valid UTF-8 and without blanks, gives 1; so does 0.
// Any other number is used as it is, without upper limit.
std::uint64_t worker_threads(std::optional<std::string_view> value) noexcept;

// worker_threads() of the variable as the environment holds it now.
std::uint64_t worker_threads_from_env();

// The process id of the caller, as the runtime table keys it.
std::uint32_t current_pid() noexcept;

namespace detail {

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
}

template <class T>
boost::asio::awaitable<void> store_result_shared(boost::asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(op));
}

template <class T>
boost::asio::awaitable<void> discard_result(boost::asio::awaitable<T> op) {
    (void)co_await std::move(op);
}

// The callable lives in this frame for as long as the coroutine it returned
// runs, so a lambda's captures stay valid across its suspensions.
template <class F>
boost::asio::awaitable<void> call_and_discard(F f) {
    (void)co_await f();
}

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};

// A task to run detached: an awaitable, or a callable that returns one.
template <class Task>
boost::asio::awaitable<void> detached(Task&& task) {
    using Plain = std::decay_t<Task>;
    if constexpr (std::is_same_v<Plain, boost::asio::awaitable<void>>) {
        // Nothing to discard: no frame of its own around it.
        return std::forward<Task>(task);
    } else if constexpr (is_awaitable<Plain>::value) {
        return discard_result(std::forward<Task>(task));
    } else {
        return call_and_discard(Plain(std::forward<Task>(task)));
    }
}

}  // namespace detail

class Runtime {
public:
    using executor_type = boost::asio::io_context::executor_type;

    // Starts `workers` worker threads (0 counts as 1). Throws std::system_error
    // "failed building the runtime: ..." when a thread cannot be started; the
    // threads started so far are stopped and joined first.
    explicit Runtime(std::uint64_t workers);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops and joins the workers, then waits for the blocking pool's jobs.
    // Process runtimes never get here; a runtime built directly must have no
    // task parked on anything that outlives it.
    ~Runtime();

    // The runtime whose thread this is: a worker or blocking-pool thread of
    // it, or a thread inside its block_on. nullptr anywhere else. A task that
    // spawns further tasks uses this, never shared_runtime().
    static Runtime* current() noexcept;

    std::size_t worker_threads() const noexcept { return worker_count_; }

    // Whether every worker found work at its last look for the next handler.
    // A hint, stale the moment it is read: what a thread that could do a
    // piece of a task's work itself uses to leave it to an idle worker.
    bool workers_look_busy() const noexcept { return idle_workers_.load(std::memory_order_relaxed) == 0; }

    // Stops the workers and waits, at most `limit`, until every one of them
    // has ended; returns whether they all did. The io_context is left
    // stopped: tasks stay where they were, and nothing runs them any more.
    // Meant for process exit, when whatever still runs on a worker (a TLS
    // handshake, say) would race the libraries' own exit-time cleanup.
    bool stop_workers(std::chrono::milliseconds limit) noexcept;

    // The workers' executor: where everything that must outlive one blocking
    // call belongs (sockets of pooled connections, their I/O tasks, timers of
    // background tasks).
    executor_type executor() noexcept { return io_.get_executor(); }

    BlockingPool::executor_type blocking_executor() noexcept { return blocking_.get_executor(); }

    // Starts a detached task on the workers: an awaitable, or a callable that
    // returns one (kept alive until that awaitable is done). Nothing waits for
    // the task or learns of its end; it reports through the channels and
    // cells it was given. A failure that escapes it ends the task alone and
    // is dropped.
    template <class Task>
    void spawn(Task&& task) {
        spawn_detached(detail::detached(std::forward<Task>(task)));
    }

    // Starts a detached task as spawn does, for a task whose first step
    // waits for an event already on its way to the workers (the answer to a
    // request the calling thread has just written): the worker that event
    // wakes starts the task once its handler has run, so no worker is woken
    // for the task itself, only to start it and go back to sleep until the
    // event comes. `coming()` is asked once the task is left, and must hold
    // only while that event is sure to come and is not yet handled: when it
    // does not hold (the event came meanwhile, or nothing is known of it), a
    // worker is woken as by spawn.
    template <class Task, class Coming>
    void spawn_behind(Task&& task, Coming&& coming) {
        if (!leave_for_workers(detail::detached(std::forward<Task>(task)))) return;
        // Against the worker that handles the event: it marks the event
        // handled, then looks into the inbox; this thread left the task,
        // and now looks at the mark. One of the two sees the other's write.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!std::forward<Coming>(coming)()) wake_for_inbox();
    }

    // Runs `job()` on the blocking pool, detached; a failure escaping it is
    // dropped.
    template <class F>
    void spawn_blocking(F&& job) {
        blocking_.submit(std::forward<F>(job));
    }

    // Runs `op` to its end on the calling thread and returns its result, or
    // rethrows the failure that escaped it. The thread runs a context of its
    // own (kept for its later calls, and for another thread once it ends) and
    // sleeps between the operation's steps; whatever the operation awaits
    // from the workers wakes it there.
    // Inside `op`, this_coro::executor is that per-thread context: anything
    // that must outlive the call goes to executor().
    //
    // Refused (std::logic_error) on a worker thread, which would stall every
    // task queued behind it, and inside another block_on on the same thread.
    //
    // With an `interrupt`, the call can be given up while it waits (see
    // block_interrupt.hpp): it then throws BlockInterrupted. Without one the
    // thread sleeps until the operation's next step, however long that is.
    template <class T>
    T block_on(boost::asio::awaitable<T> op, BlockInterrupt* interrupt = nullptr) {
        if constexpr (std::is_void_v<T>) {
            if (std::exception_ptr failure = drive_here(std::move(op), interrupt)) std::rethrow_exception(failure);
        } else if (interrupt == nullptr) {
            std::optional<T> out;
            if (std::exception_ptr failure = drive_here(detail::store_result(std::move(op), out), nullptr))
                std::rethrow_exception(failure);
            return std::move(*out);
        } else {
            // Shared with the operation, which a given-up call may leave to
            // finish on another thread.
            auto out = std::make_shared<std::optional<T>>();
            if (std::exception_ptr failure = drive_here(detail::store_result_shared(std::move(op), out), interrupt))
                std::rethrow_exception(failure);
            return std::move(**out);
        }
    }

private:
    void spawn_detached(boost::asio::awaitable<void> task);
    // Leaves `task` in the inbox and returns true; on a worker of this
    // runtime starts it at once instead and returns false.
    bool leave_for_workers(boost::asio::awaitable<void> task);
    // Makes sure a worker looks into the inbox soon.
    void wake_for_inbox();
    std::exception_ptr drive_here(boost::asio::awaitable<void> op, BlockInterrupt* interrupt);
    std::exception_ptr drive_interruptible(boost::asio::awaitable<void> op, BlockInterrupt& interrupt);
    void worker_main();
    void run_worker_loop();

    // Before io_, whose destruction frees a wake-up still queued in it.
    WakeUpRoom wake_up_room_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<executor_type> keep_running_;
    // Tasks spawned by other threads (task_inbox.hpp), and what decides
    // whether their spawner must wake a worker: how many workers are in
    // their polling phase, each of which looks into the inbox before it
    // sleeps, and whether a wake-up is already on its way. Before blocking_,
    // whose jobs may spawn until it is destroyed.
    TaskInbox inbox_;
    std::atomic<std::size_t> polling_workers_{0};
    std::atomic<bool> inbox_wake_posted_{false};
    // How many workers the runtime starts: fixed before the first starts,
    // and read by threads that may run while workers_ is built or after it
    // is gone.
    const std::size_t worker_count_;
    BlockingPool blocking_;
    std::vector<std::thread> workers_;
    // Workers that have left io_.run() for good; guarded by ended_mutex_.
    std::mutex ended_mutex_;
    std::condition_variable ended_;
    std::size_t ended_workers_ = 0;
    std::atomic<std::size_t> idle_workers_{0};
};

// A runtime with the worker count of ZUN_WORKER_THREADS, read afresh.
std::unique_ptr<Runtime> build_runtime();

// The runtime of the calling process, built at the first use in the process.
// Costs one getpid() and one atomic load once built; a forked child also
// takes the table lock. Throws what a failed build throws.
Runtime& shared_runtime();

// The slow path of shared_runtime(): builds the first runtime of the address
// space, or the runtime of forked process `pid`, which replaces the record of
// any earlier one (left allocated and untouched). After a failed build in a
// forked child, every later call fails.
Runtime& runtime_for_pid(std::uint32_t pid);

// The runtime whose thread this is (Runtime::current()), else the runtime of
// the calling process (shared_runtime(), which may build it and may throw).
// What a task uses to spawn further work.
Runtime& runtime_here();

// The runtime the calling process has built, or nullptr when it has built
// none (a forked child sees none until it builds its own). Builds nothing.
Runtime* built_runtime() noexcept;

}  // namespace zun::core
