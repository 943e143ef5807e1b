#include "core/runtime/runtime.hpp"
#include "core/runtime/spin_poll.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "support/destroy_count.hpp"

#include "common/oneshot.hpp"

namespace zun::core {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

using Clock = std::chrono::steady_clock;

// Generous limit on waits for work that should finish at once; only a hung
// runtime reaches it.
constexpr auto kWatchdog = std::chrono::seconds(60);

template <class T>
T get_or_fail(std::future<T>& f) {
    if (f.wait_for(kWatchdog) != std::future_status::ready) {
        ADD_FAILURE() << "runtime did not finish the work";
        std::abort();  // the runtime still refers to the test's frame
    }
    return f.get();
}

// Environment variable set for one scope, restored afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs `body` in a forked child that does nothing else but _exit with its
// result; an escaping exception gives 98, a hang is ended by the alarm.
// Returns the exit status, or 128 + signal when the child was killed.
int run_in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::alarm(60);
        int code = 97;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        ::_exit(code);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -2;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A task that reports where it ran.
struct Where {
    std::thread::id thread;
    Runtime* runtime;
};

awaitable<Where> where_am_i() { co_return Where{std::this_thread::get_id(), Runtime::current()}; }

// ---------------------------------------------------------------------------
// Worker count

TEST(RuntimeWorkerThreads, ValuesOfTheVariable) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t workers;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 1},
        {"", 1},
        {"0", 1},
        {"+0", 1},
        {"-1", 1},
        {"-0", 1},
        {" 4", 1},
        {"4 ", 1},
        {"4\n", 1},
        {"four", 1},
        {"4x", 1},
        {"0x10", 1},
        {"+", 1},
        {"++4", 1},
        {"+-4", 1},
        {"4.0", 1},
        {"1e3", 1},
        {"\xef\xbc\x94", 1},   // FULLWIDTH DIGIT FOUR
        {"4\xff", 1},          // not UTF-8
        {"18446744073709551616", 1},
        {"99999999999999999999", 1},
        {"184467440737095516150", 1},
        {"1", 1},
        {"4", 4},
        {"+4", 4},
        {"0004", 4},
        {"+0004", 4},
        {"64", 64},
        {"18446744073709551615", 18446744073709551615ULL},
        {"00000000000000000000018446744073709551615", 18446744073709551615ULL},
    };
    for (const auto& c : cases) {
        const auto view = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
        EXPECT_EQ(worker_threads(view), c.workers) << (c.value ? "'" + *c.value + "'" : "(absent)");
    }
}

TEST(RuntimeWorkerThreads, ReadFromTheEnvironmentAtEachCall) {
    {
        ScopedEnv env(kWorkerThreadsEnv, nullptr);
        EXPECT_EQ(worker_threads_from_env(), 1u);
    }
    {
        ScopedEnv env(kWorkerThreadsEnv, "3");
        EXPECT_EQ(worker_threads_from_env(), 3u);
        ::setenv(kWorkerThreadsEnv, "+0005", 1);
        EXPECT_EQ(worker_threads_from_env(), 5u);
        ::setenv(kWorkerThreadsEnv, "-5", 1);
        EXPECT_EQ(worker_threads_from_env(), 1u);
    }
    {
        ScopedEnv env(kWorkerThreadsEnv, "2");
        EXPECT_EQ(build_runtime()->worker_threads(), 2u);
    }
}

TEST(RuntimeWorkerThreads, EveryWorkerRunsTasksAtTheSameTime) {
    Runtime rt(4);
    EXPECT_EQ(rt.worker_threads(), 4u);
    // Each task holds its worker until all four have arrived: only four
    // real workers let them all through.
    std::latch all_in(4);
    std::vector<std::promise<std::thread::id>> seen(4);
    std::vector<std::future<std::thread::id>> ids;
    for (auto& p : seen) ids.push_back(p.get_future());
    for (auto& p : seen) {
        rt.spawn([&all_in, &p]() -> awaitable<void> {
            all_in.arrive_and_wait();
            p.set_value(std::this_thread::get_id());
            co_return;
        });
    }
    std::set<std::thread::id> threads;
    for (auto& f : ids) threads.insert(get_or_fail(f));
    EXPECT_EQ(threads.size(), 4u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(RuntimeWorkerThreads, ZeroWorkersMeansOne) { EXPECT_EQ(Runtime(0).worker_threads(), 1u); }

// ---------------------------------------------------------------------------
// Spawning

TEST(RuntimeSpawn, TaskRunsOnAWorkerOfItsRuntime) {
    Runtime rt(1);
    std::promise<Where> done;
    auto f = done.get_future();
    rt.spawn([&done]() -> awaitable<void> { done.set_value(co_await where_am_i()); });
    const Where w = get_or_fail(f);
    EXPECT_NE(w.thread, std::this_thread::get_id());
    EXPECT_EQ(w.runtime, &rt);
    EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(RuntimeSpawn, CallableOutlivesItsSuspensions) {
    Runtime rt(1);
    std::promise<std::string> done;
    auto f = done.get_future();
    auto text = std::make_unique<std::string>("kept alive");
    rt.spawn([text = std::move(text), &done]() -> awaitable<void> {
        for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        done.set_value(*text);
    });
    EXPECT_EQ(get_or_fail(f), "kept alive");
}

TEST(RuntimeSpawn, AwaitableWithAResultIsAccepted) {
    Runtime rt(1);
    std::promise<int> done;
    auto f = done.get_future();
    auto task = [](std::promise<int>& p) -> awaitable<int> {
        p.set_value(7);
        co_return 7;
    };
    rt.spawn(task(done));
    EXPECT_EQ(get_or_fail(f), 7);
}

TEST(RuntimeSpawn, EscapingFailuresEndOnlyTheirTask) {
    Runtime rt(1);  // one worker: if it died, nothing after would run
    std::atomic<int> started{0};
    rt.spawn([&started]() -> awaitable<void> {
        ++started;
        throw std::runtime_error("task failure");
        co_return;
    });
    rt.spawn([&started]() -> awaitable<void> {
        ++started;
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        throw 42;  // not even an exception class
    });
    asio::post(rt.executor(), [&started] {
        ++started;
        throw std::logic_error("plain handler failure");
    });
    std::promise<Where> after;
    auto f = after.get_future();
    rt.spawn([&after]() -> awaitable<void> { after.set_value(co_await where_am_i()); });
    EXPECT_EQ(get_or_fail(f).runtime, &rt);
    EXPECT_EQ(started.load(), 3);
}

TEST(RuntimeSpawn, TasksFromOtherThreadsRunWhetherTheWorkerPollsOrSleeps) {
    // Tasks from threads other than the workers are left for a polling worker
    // without waking it, and wake a sleeping one. Bursts from several threads
    // with pauses on both sides of the polling budget meet the worker in
    // every state.
    Runtime rt(1);
    constexpr int kThreads = 3;
    constexpr int kBursts = 40;
    constexpr int kPerBurst = 50;
    std::atomic<int> ran{0};
    std::vector<std::thread> spawners;
    for (int t = 0; t < kThreads; ++t)
        spawners.emplace_back([&rt, &ran, t] {
            for (int b = 0; b < kBursts; ++b) {
                for (int i = 0; i < kPerBurst; ++i) rt.spawn([&ran]() -> awaitable<void> {
                    ++ran;
                    co_return;
                });
                std::this_thread::sleep_for(std::chrono::microseconds(50 + 75 * ((b + t) % 4)));
            }
        });
    for (auto& s : spawners) s.join();
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    while (ran.load() < kThreads * kBursts * kPerBurst && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ran.load(), kThreads * kBursts * kPerBurst);
}

TEST(RuntimeSpawn, ATaskSpawnedAsTheWorkerStopsPollingStillRuns) {
    // The worker polls for a fixed budget after its last handler, then looks
    // into the inbox a last time and sleeps. Spawns aimed all around that
    // moment must each run by themselves: nothing else wakes the worker.
    Runtime rt(1);
    std::atomic<int> ran{0};
    std::atomic<Clock::rep> ran_at{0};
    auto task = [&]() -> awaitable<void> {
        ran_at = Clock::now().time_since_epoch().count();
        ++ran;
        co_return;
    };
    rt.spawn(task);
    int expected = 1;
    int stranded = 0;
    const auto budget = std::chrono::duration_cast<Clock::duration>(kSpinBudget);
    for (int round = 0; round < 3; ++round) {
        for (auto offset = std::chrono::nanoseconds(-4000); offset <= std::chrono::nanoseconds(4000);
             offset += std::chrono::nanoseconds(25)) {
            const auto deadline = Clock::now() + kWatchdog;
            while (ran.load() != expected && Clock::now() < deadline) std::this_thread::yield();
            ASSERT_EQ(ran.load(), expected);
            const auto at = Clock::time_point(Clock::duration(ran_at.load())) + budget +
                            std::chrono::duration_cast<Clock::duration>(offset);
            while (Clock::now() < at) {
            }
            rt.spawn(task);
            ++expected;
            // Far longer than any wake-up, short enough for a stranded task
            // to fail the test rather than hang it.
            const auto given_up = Clock::now() + std::chrono::seconds(2);
            while (ran.load() != expected && Clock::now() < given_up) std::this_thread::yield();
            if (ran.load() != expected) {
                ++stranded;
                asio::post(rt.executor(), [] {});  // the rescue: any handler wakes the worker
            }
        }
    }
    EXPECT_EQ(stranded, 0);
}

TEST(RuntimeSpawn, ASleepingWorkerStartsATaskWhileTheOtherRunsALongHandler) {
    // The first task holds its worker until the second has run: the second
    // must be started by the other worker, asleep by then, and not wait for
    // the first worker to come back to its inbox.
    Runtime rt(2);
    std::promise<void> second_ran;
    auto second_done = second_ran.get_future();
    std::atomic<bool> first_started{false};
    std::atomic<bool> first_saw_second{false};
    std::promise<void> first_ended;
    auto first_done = first_ended.get_future();
    rt.spawn([&]() -> awaitable<void> {
        first_started = true;
        first_saw_second = second_done.wait_for(kWatchdog) == std::future_status::ready;
        first_ended.set_value();
        co_return;
    });
    while (!first_started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the other worker's polling has ended
    rt.spawn([&]() -> awaitable<void> {
        second_ran.set_value();
        co_return;
    });
    get_or_fail(first_done);
    EXPECT_TRUE(first_saw_second.load());
}

using test::DestroyCount;

// A task left behind an event on its way to the workers: started by the
// worker that handles the event, or at once when the event is not (or no
// longer) to come.
TEST(RuntimeSpawnBehind, StartsAfterTheEventItWaitsForAndWakesNobodyBefore) {
    Runtime rt(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker sleeps
    std::atomic<bool> ran{false};
    std::promise<void> done;
    auto f = done.get_future();
    rt.spawn_behind(
        [&]() -> awaitable<void> {
            ran = true;
            done.set_value();
            co_return;
        },
        [] { return true; });
    // Nothing has woken the worker: the task waits for the event.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ran.load());
    asio::post(rt.executor(), [] {});
    get_or_fail(f);
}

TEST(RuntimeSpawnBehind, StartsAtOnceWhenTheEventIsNotComing) {
    Runtime rt(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::promise<Where> done;
    auto f = done.get_future();
    rt.spawn_behind([&done]() -> awaitable<void> { done.set_value(co_await where_am_i()); }, [] { return false; });
    EXPECT_EQ(get_or_fail(f).runtime, &rt);
}

TEST(RuntimeSpawnBehind, AnEventHandledJustBeforeTheTaskIsLeftIsNotWaitedFor) {
    // The event's handler marks it handled; the spawner leaves its task and
    // then looks at the mark. However the two meet, the task runs: either
    // the handler's worker finds the task, or the spawner finds the mark and
    // wakes a worker.
    Runtime rt(1);
    constexpr int kRounds = 3000;
    for (int i = 0; i < kRounds; ++i) {
        auto handled = std::make_shared<std::atomic<bool>>(false);
        std::promise<void> done;
        auto f = done.get_future();
        asio::post(rt.executor(), [handled] { handled->store(true, std::memory_order_seq_cst); });
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 200));
        rt.spawn_behind(
            [&done]() -> awaitable<void> {
                done.set_value();
                co_return;
            },
            [handled] { return !handled->load(std::memory_order_acquire); });
        get_or_fail(f);
    }
}

TEST(RuntimeSpawnBehind, OnAWorkerTheTaskStartsAtOnce) {
    Runtime rt(1);
    std::promise<void> done;
    auto f = done.get_future();
    rt.spawn([&]() -> awaitable<void> {
        rt.spawn_behind(
            [&done]() -> awaitable<void> {
                done.set_value();
                co_return;
            },
            [] { return true; });
        co_return;
    });
    get_or_fail(f);
}

TEST(RuntimeSpawn, TasksLeftUnstartedAreDestroyedUnrunWithTheRuntime) {
    std::atomic<int> destroyed{0};
    std::atomic<int> ran{0};
    {
        Runtime rt(1);
        rt.stop_workers(std::chrono::milliseconds(1000));
        rt.spawn([&ran, guard = std::make_shared<DestroyCount>(destroyed)]() -> awaitable<void> {
            ++ran;
            co_return;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(destroyed.load(), 0);
    }
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(ran.load(), 0);
}

TEST(RuntimeSpawn, WhatABlockingJobSpawnsWhileTheRuntimeIsDestroyedIsDestroyedToo) {
    // The blocking pool's jobs may run until the pool is destroyed, after the
    // workers have ended; what they spawn then is never run but must still
    // be destroyed.
    std::atomic<int> destroyed{0};
    std::atomic<bool> job_started{false};
    {
        Runtime rt(1);
        rt.spawn_blocking([&] {
            job_started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Runtime::current()->spawn(
                [guard = std::make_shared<DestroyCount>(destroyed)]() -> awaitable<void> { co_return; });
        });
        while (!job_started.load()) std::this_thread::yield();
    }
    EXPECT_EQ(destroyed.load(), 1);
}

// ---------------------------------------------------------------------------
// Stopping the workers at process exit

TEST(RuntimeStopWorkers, EndsEveryWorkerAndRunsNothingAfter) {
    Runtime rt(3);
    std::promise<void> ran;
    rt.spawn([&ran]() -> awaitable<void> {
        ran.set_value();
        co_return;
    });
    auto ran_future = ran.get_future();
    get_or_fail(ran_future);
    ASSERT_TRUE(rt.stop_workers(std::chrono::seconds(10)));
    std::atomic<bool> late{false};
    asio::post(rt.executor(), [&late] { late = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(late.load());
}

TEST(RuntimeStopWorkers, AStuckWorkerIsLeftRunningOnceTheLimitPasses) {
    Runtime rt(2);
    std::latch entered(1);
    std::atomic<bool> release{false};
    asio::post(rt.executor(), [&] {
        entered.count_down();
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    entered.wait();
    EXPECT_FALSE(rt.stop_workers(std::chrono::milliseconds(50)));
    release = true;  // the destructor then joins what was left running
}

// ---------------------------------------------------------------------------
// Blocking pool

TEST(RuntimeBlocking, JobsRunOnPoolThreadsThatGrowOnDemand) {
    Runtime rt(1);
    constexpr int kJobs = 8;
    // Every job blocks until all have started: the pool must give each its
    // own thread.
    std::latch all_in(kJobs);
    std::vector<std::promise<Where>> seen(kJobs);
    std::vector<std::future<Where>> where;
    for (auto& p : seen) where.push_back(p.get_future());
    for (auto& p : seen) {
        rt.spawn_blocking([&all_in, &p] {
            all_in.arrive_and_wait();
            p.set_value(Where{std::this_thread::get_id(), Runtime::current()});
        });
    }
    std::promise<std::thread::id> worker;
    auto wf = worker.get_future();
    rt.spawn([&worker]() -> awaitable<void> {
        worker.set_value(std::this_thread::get_id());
        co_return;
    });
    const auto worker_id = get_or_fail(wf);
    std::set<std::thread::id> threads;
    for (auto& f : where) {
        const Where w = get_or_fail(f);
        EXPECT_EQ(w.runtime, &rt);
        threads.insert(w.thread);
    }
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(kJobs));
    EXPECT_EQ(threads.count(worker_id), 0u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(RuntimeBlocking, CoroutineOnTheBlockingExecutorIsAwaitedFromATask) {
    Runtime rt(1);
    const auto [outer, inner] = rt.block_on([](Runtime& rt) -> awaitable<std::pair<std::thread::id, Where>> {
        const Where w = co_await asio::co_spawn(rt.blocking_executor(), where_am_i(), use_awaitable);
        co_return std::pair{std::this_thread::get_id(), w};
    }(rt));
    EXPECT_EQ(outer, std::this_thread::get_id());  // back on the calling thread
    EXPECT_NE(inner.thread, std::this_thread::get_id());
    EXPECT_EQ(inner.runtime, &rt);
}

TEST(RuntimeBlocking, PoolKeepsToItsThreadLimit) {
    std::atomic<int> ran{0};
    {
        BlockingPool pool(2);
        std::latch release(1);
        std::atomic<int> started{0};
        for (int i = 0; i < 6; ++i) {
            pool.submit([&] {
                ++started;
                release.wait();
                ++ran;
            });
        }
        // Two jobs run, each on a thread of its own; the other four wait
        // for a thread rather than getting one.
        while (started.load() < 2) std::this_thread::yield();
        EXPECT_EQ(pool.thread_count(), 2u);
        EXPECT_EQ(started.load(), 2);
        release.count_down();
        // The destructor lets the queued jobs finish.
    }
    EXPECT_EQ(ran.load(), 6);
}

TEST(RuntimeBlocking, FailingJobLeavesThePoolWorking) {
    std::atomic<int> ran{0};
    {
        BlockingPool pool(1);
        pool.submit([] { throw std::runtime_error("job failure"); });
        pool.submit([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 1);
}

TEST(RuntimeBlocking, AJobWhoseThreadIsEndedLeavesThePoolWorking) {
    // As when a job calls into an interpreter that ends threads at exit.
    std::promise<void> second;
    {
        BlockingPool pool(1);
        pool.submit([] { pthread_exit(nullptr); });
        pool.submit([&] { second.set_value(); });
        EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
}

// ---------------------------------------------------------------------------
// block_on

struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
};

TEST(RuntimeBlockOn, RunsOnTheCallingThread) {
    Runtime rt(1);
    const Where w = rt.block_on(where_am_i());
    EXPECT_EQ(w.thread, std::this_thread::get_id());
    EXPECT_EQ(w.runtime, &rt);
    EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(RuntimeBlockOn, ReturnsTheResult) {
    Runtime rt(1);
    EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 41 + 1; }()), 42);
    auto owned = rt.block_on([]() -> awaitable<std::unique_ptr<std::string>> {
        co_return std::make_unique<std::string>("moved out");
    }());
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, "moved out");
    EXPECT_EQ(rt.block_on([]() -> awaitable<NoDefault> { co_return NoDefault(5); }()).value, 5);
    bool ran = false;
    rt.block_on([](bool& ran) -> awaitable<void> {
        ran = true;
        co_return;
    }(ran));
    EXPECT_TRUE(ran);
}

TEST(RuntimeBlockOn, RethrowsTheFailureOfTheOperation) {
    Runtime rt(1);
    try {
        rt.block_on([]() -> awaitable<int> {
            co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
            throw std::invalid_argument("operation failed");
        }());
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "operation failed");
    }
    EXPECT_THROW(rt.block_on([]() -> awaitable<void> {
                     throw 7;
                     co_return;
                 }()),
                 int);
    // The thread's context is usable again after a failure.
    EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 1; }()), 1);
    EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(RuntimeBlockOn, AwaitsWhatAWorkerCompletes) {
    Runtime rt(1);
    const auto [value, sender, receiver] =
        rt.block_on([](Runtime& rt) -> awaitable<std::tuple<int, std::thread::id, std::thread::id>> {
            auto [tx, rx] = make_oneshot<std::pair<int, std::thread::id>>();
            rt.spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
                // Give the caller time to park on the receive.
                for (int i = 0; i < 10; ++i) co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
                (void)tx.send({99, std::this_thread::get_id()});
            });
            auto got = co_await rx.receive(use_awaitable);
            co_return std::tuple{got->first, got->second, std::this_thread::get_id()};
        }(rt));
    EXPECT_EQ(value, 99);
    EXPECT_NE(sender, std::this_thread::get_id());
    EXPECT_EQ(receiver, std::this_thread::get_id());
}

TEST(RuntimeBlockOn, AwaitsATaskStartedOnTheWorkers) {
    Runtime rt(2);
    const auto [inner, outer] = rt.block_on([](Runtime& rt) -> awaitable<std::pair<Where, std::thread::id>> {
        const Where w = co_await asio::co_spawn(rt.executor(), where_am_i(), use_awaitable);
        co_return std::pair{w, std::this_thread::get_id()};
    }(rt));
    EXPECT_NE(inner.thread, std::this_thread::get_id());
    EXPECT_EQ(inner.runtime, &rt);
    EXPECT_EQ(outer, std::this_thread::get_id());
}

TEST(RuntimeBlockOn, ManyThreadsBlockAtOnce) {
    Runtime rt(2);
    constexpr int kThreads = 8;
    constexpr int kCalls = 100;
    std::atomic<long> total{0};
    std::atomic<int> wrong_thread{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const int sent = t * kCalls + i;
                const int got = rt.block_on([](Runtime& rt, int sent, std::atomic<int>& wrong) -> awaitable<int> {
                    const auto me = std::this_thread::get_id();
                    auto [tx, rx] = make_oneshot<int>();
                    rt.spawn([tx = std::move(tx), sent]() mutable -> awaitable<void> {
                        (void)tx.send(int(sent));
                        co_return;
                    });
                    auto v = co_await rx.receive(use_awaitable);
                    if (std::this_thread::get_id() != me) ++wrong;
                    co_return v.value_or(-1);
                }(rt, sent, wrong_thread));
                EXPECT_EQ(got, sent);
                total += got;
            }
        });
    }
    for (auto& c : callers) c.join();
    constexpr long n = kThreads * kCalls;
    EXPECT_EQ(total.load(), n * (n - 1) / 2);
    EXPECT_EQ(wrong_thread.load(), 0);
}

TEST(RuntimeBlockOn, CallersProgressAtTheSameTime) {
    // Each operation waits for what the other sends: with the operations run
    // one after the other instead of side by side, neither would finish.
    Runtime rt(1);
    auto [a_tx, a_rx] = make_oneshot<int>();
    auto [b_tx, b_rx] = make_oneshot<int>();
    auto exchange = [&rt](OneshotSender<int> tx, OneshotReceiver<int> rx, int mine) {
        return rt.block_on([](OneshotSender<int> tx, OneshotReceiver<int> rx, int mine) -> awaitable<int> {
            (void)tx.send(int(mine));
            auto theirs = co_await rx.receive(use_awaitable);
            co_return theirs.value_or(-1);
        }(std::move(tx), std::move(rx), mine));
    };
    auto a = std::async(std::launch::async, exchange, std::move(a_tx), std::move(b_rx), 1);
    auto b = std::async(std::launch::async, exchange, std::move(b_tx), std::move(a_rx), 2);
    EXPECT_EQ(get_or_fail(a), 2);
    EXPECT_EQ(get_or_fail(b), 1);
}

TEST(RuntimeBlockOn, RefusedOnAWorkerThread) {
    Runtime rt(1);
    std::promise<std::string> refused;
    auto f = refused.get_future();
    rt.spawn([&rt, &refused]() -> awaitable<void> {
        try {
            rt.block_on([]() -> awaitable<int> { co_return 1; }());
            refused.set_value("");
        } catch (const std::logic_error& e) {
            refused.set_value(e.what());
        }
        co_return;
    });
    EXPECT_EQ(get_or_fail(f), "cannot block on an operation from a worker thread of the runtime");
}

TEST(RuntimeBlockOn, RefusedInsideAnotherBlockingCall) {
    Runtime rt(1);
    EXPECT_THROW(rt.block_on([](Runtime& rt) -> awaitable<int> {
                     co_return rt.block_on([]() -> awaitable<int> { co_return 1; }());
                 }(rt)),
                 std::logic_error);
    // Allowed again once the outer call is over.
    EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 3; }()), 3);
}

TEST(RuntimeBlockOn, AllowedOnABlockingPoolThread) {
    Runtime rt(1);
    std::promise<int> done;
    auto f = done.get_future();
    rt.spawn_blocking([&rt, &done] { done.set_value(rt.block_on([]() -> awaitable<int> { co_return 8; }())); });
    EXPECT_EQ(get_or_fail(f), 8);
}

// ---------------------------------------------------------------------------
// The process runtime

TEST(RuntimeShared, OneRuntimePerProcess) {
    Runtime& first = shared_runtime();
    EXPECT_EQ(&shared_runtime(), &first);
    EXPECT_EQ(&runtime_for_pid(current_pid()), &first);
    Runtime* other = nullptr;
    std::thread([&] { other = &shared_runtime(); }).join();
    EXPECT_EQ(other, &first);
    EXPECT_EQ(first.block_on([]() -> awaitable<int> { co_return 5; }()), 5);
}

// Exit codes of the fork tests' children: 0 for success, otherwise the
// number of the first check that failed.
int use_runtime(Runtime& rt) {
    // A runtime whose workers do not exist would never run the spawned task.
    return rt.block_on([](Runtime& rt) -> awaitable<int> {
        auto [tx, rx] = make_oneshot<Where>();
        rt.spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
            (void)tx.send(co_await where_am_i());
        });
        auto w = co_await rx.receive(use_awaitable);
        co_return w && w->runtime == &rt && w->thread != std::this_thread::get_id() ? 0 : 1;
    }(rt));
}

TEST(RuntimeShared, ForkedChildBuildsItsOwnRuntime) {
    Runtime* parent = &shared_runtime();
    ASSERT_EQ(use_runtime(*parent), 0);

    const int status = run_in_child([parent]() -> int {
        ::setenv(kWorkerThreadsEnv, "3", 1);
        Runtime& mine = shared_runtime();
        if (&mine == parent) return 10;
        if (mine.worker_threads() != 3) return 11;
        if (use_runtime(mine) != 0) return 12;
        if (&shared_runtime() != &mine) return 13;  // kept for the process's life

        // A grandchild gets one of its own again, and leaves the child's alone.
        // Not under GCC 12's AddressSanitizer, whose allocator keeps no lock
        // across fork(): a grandchild forked while one of the child's three
        // workers still frees the task above hangs in its first allocation.
#if !defined(__SANITIZE_ADDRESS__)
        const int grandchild = run_in_child([parent, &mine]() -> int {
            Runtime& its = shared_runtime();
            if (&its == parent || &its == &mine) return 20;
            if (use_runtime(its) != 0) return 21;
            if (&shared_runtime() != &its) return 22;
            return 0;
        });
        if (grandchild != 0) return grandchild;
#endif
        if (&shared_runtime() != &mine) return 14;
        if (use_runtime(mine) != 0) return 15;
        return 0;
    });
    EXPECT_EQ(status, 0);

    // The parent's runtime is untouched by its children.
    EXPECT_EQ(&shared_runtime(), parent);
    EXPECT_EQ(use_runtime(*parent), 0);
}

TEST(RuntimeShared, ConcurrentFirstUsesShareOneBuild) {
    (void)shared_runtime();  // so that the child takes the forked-process path
    const int status = run_in_child([]() -> int {
        constexpr int kThreads = 8;
        std::latch start(kThreads);
        std::vector<Runtime*> got(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                got[i] = &shared_runtime();
            });
        }
        for (auto& t : threads) t.join();
        for (Runtime* r : got) {
            if (r != got[0]) return 30;
        }
        if (&shared_runtime() != got[0]) return 31;
        return use_runtime(*got[0]) == 0 ? 0 : 32;
    });
    EXPECT_EQ(status, 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Reads the size of the address space in use, from /proc/self/statm.
std::optional<rlim_t> address_space_in_use() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return std::nullopt;
    unsigned long pages = 0;
    const int n = std::fscanf(f, "%lu", &pages);
    std::fclose(f);
    if (n != 1) return std::nullopt;
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

TEST(RuntimeShared, FailedBuildInAForkedChildFailsEveryLaterUse) {
    (void)shared_runtime();
    const int status = run_in_child([]() -> int {
        rlimit old{};
        if (::getrlimit(RLIMIT_AS, &old) != 0) return 40;
        const auto used = address_space_in_use();
        if (!used) return 41;
        // Room for small allocations, none for a thread's stack beyond the
        // few that the C library kept from the parent's threads.
        ::setenv(kWorkerThreadsEnv, "64", 1);
        rlimit tight = old;
        tight.rlim_cur = *used + (1u << 20);
        if (::setrlimit(RLIMIT_AS, &tight) != 0) return 42;
        try {
            (void)shared_runtime();
            return 43;
        } catch (const std::system_error& e) {
            if (std::string(e.what()).rfind("failed building the runtime: ", 0) != 0) return 44;
        }
        if (::setrlimit(RLIMIT_AS, &old) != 0) return 45;
        try {
            (void)shared_runtime();
            return 46;
        } catch (const std::system_error&) {
            return 47;  // a new build was tried
        } catch (const std::runtime_error&) {
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}
#endif

// ---- giving up a blocking call ----------------------------------------------

class ScriptedInterrupt final : public BlockInterrupt {
public:
    explicit ScriptedInterrupt(bool answer) : answer_(answer) {}
    bool interrupted() override {
        ++asks;
        return answer_;
    }
    std::atomic<int> asks{0};

private:
    bool answer_;
};

// Sets the flag when the operation's frame is destroyed.
struct FrameEnd {
    std::shared_ptr<std::atomic<bool>> ended;
    ~FrameEnd() { ended->store(true); }
};

TEST(RuntimeBlockOnInterrupt, GivesUpAWaitThatNeverEndsAndEndsTheOperationFirst) {
    Runtime rt(1);
    auto [tx, rx] = make_oneshot<int>();  // the sender stays here and never sends
    auto ended = std::make_shared<std::atomic<bool>>(false);
    ScriptedInterrupt interrupt(true);
    auto op = [](OneshotReceiver<int> rx, std::shared_ptr<std::atomic<bool>> ended) -> awaitable<int> {
        FrameEnd end{std::move(ended)};
        auto got = co_await rx.receive(use_awaitable);
        co_return got ? *got : -1;
    };
    EXPECT_THROW(rt.block_on(op(std::move(rx), ended), &interrupt), BlockInterrupted);
    EXPECT_EQ(interrupt.asks, 1);
    EXPECT_TRUE(ended->load());
    // The thread's next call runs as usual.
    EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 5; }()), 5);
    (void)tx;
}

TEST(RuntimeBlockOnInterrupt, AnInterruptThatDeclinesLetsTheCallFinish) {
    Runtime rt(1);
    ScriptedInterrupt interrupt(false);
    auto [tx, rx] = make_oneshot<int>();
    // Sends only once the blocked thread has been asked at least once.
    std::thread sender([&interrupt, tx = std::move(tx)]() mutable {
        while (interrupt.asks.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)tx.send(11);
    });
    const int got = rt.block_on(
        [](OneshotReceiver<int> rx) -> awaitable<int> {
            auto v = co_await rx.receive(use_awaitable);
            co_return v ? *v : -1;
        }(std::move(rx)),
        &interrupt);
    sender.join();
    EXPECT_EQ(got, 11);
    EXPECT_GE(interrupt.asks, 1);
}

bool blocks_sigint() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGINT) == 1;
}

TEST(RuntimeSignals, RuntimeThreadsBlockProcessSignalsAndTheCreatorKeepsItsMask) {
    ASSERT_FALSE(blocks_sigint());
    Runtime rt(2);
    EXPECT_FALSE(blocks_sigint());
    std::promise<bool> on_worker;
    rt.spawn([&on_worker]() -> awaitable<void> {
        on_worker.set_value(blocks_sigint());
        co_return;
    });
    std::promise<bool> on_pool;
    rt.spawn_blocking([&on_pool] { on_pool.set_value(blocks_sigint()); });
    auto worker_future = on_worker.get_future();
    auto pool_future = on_pool.get_future();
    EXPECT_TRUE(get_or_fail(worker_future));
    EXPECT_TRUE(get_or_fail(pool_future));
    EXPECT_FALSE(blocks_sigint());
}

}  // namespace
}  // namespace zun::core
