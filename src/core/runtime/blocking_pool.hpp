#pragma once
// The threads that run blocking work for the runtime: host-name resolution,
// credential-provider calls, event-loop wake-ups. A job here may block its
// thread for as long as it likes without holding up any asynchronous task.
//
// Threads are started on demand, one for each job that finds no idle thread,
// up to a limit; beyond it jobs queue until a thread comes free. A thread
// left idle for the keep-alive period ends. Threads are detached: the pool of
// a process runtime is never destroyed, so nothing ever joins them.
//
// The pool is an asio execution context; its executor converts to
// any_io_executor, so a coroutine can be started on it with co_spawn and its
// result awaited from a task of the runtime. It has no reactor: no timer or
// socket is ever created on it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace zun::core {

class BlockingPool : public boost::asio::execution_context {
public:
    class executor_type;

    static constexpr std::size_t kDefaultMaxThreads = 512;
    static constexpr std::chrono::milliseconds kDefaultKeepAlive{10'000};

    // `on_thread_start` runs first on every new thread.
    explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                          std::chrono::milliseconds keep_alive = kDefaultKeepAlive,
                          std::function<void()> on_thread_start = {});
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Lets the running jobs and the queued ones finish and waits for every
    // thread to end.
    ~BlockingPool();

    executor_type get_executor() noexcept;

    // Runs `job()` on a pool thread. A failure escaping the job ends that
    // job alone. Throws std::system_error only when no thread exists and
    // none can be started; the job is then dropped unrun.
    template <class F>
    void submit(F&& job) {
        enqueue(std::make_unique<JobImpl<std::decay_t<F>>>(std::forward<F>(job)));
    }

    std::size_t thread_count() const;

private:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct JobImpl final : Job {
        explicit JobImpl(F&& f) : f(std::move(f)) {}
        explicit JobImpl(const F& f) : f(f) {}
        void run() override { std::move(f)(); }
        F f;
    };

    void enqueue(std::unique_ptr<Job> job);
    void thread_main();

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    const std::function<void()> on_thread_start_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;      // idle threads wait here
    std::condition_variable all_gone_;  // the destructor waits here
    std::deque<std::unique_ptr<Job>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;      // waiting threads nobody has claimed yet
    std::size_t notified_ = 0;  // idle threads claimed by a submit, not yet awake
    bool stopping_ = false;
};

class BlockingPool::executor_type {
public:
    explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

    BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }

    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }

    executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& f) const {
        pool_->submit(std::forward<F>(f));
    }

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

private:
    BlockingPool* pool_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept { return executor_type(*this); }

}  // namespace zun::core
