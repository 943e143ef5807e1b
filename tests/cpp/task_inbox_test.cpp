#include "core/runtime/task_inbox.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "support/destroy_count.hpp"

namespace zun::core {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

using test::DestroyCount;

awaitable<void> record(std::vector<int>& order, int value) {
    order.push_back(value);
    co_return;
}

awaitable<void> hold([[maybe_unused]] std::unique_ptr<DestroyCount> guard, std::atomic<int>& ran) {
    ++ran;
    co_return;
}

TEST(TaskInbox, StartsTasksInTheOrderTheyWereLeft) {
    asio::io_context ctx;
    TaskInbox inbox;
    std::vector<int> order;
    EXPECT_TRUE(inbox.looks_empty());
    for (int i = 0; i < 5; ++i) inbox.push(record(order, i));
    EXPECT_FALSE(inbox.looks_empty());
    EXPECT_EQ(inbox.start_all(ctx), 5u);
    EXPECT_TRUE(inbox.looks_empty());
    ctx.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(inbox.start_all(ctx), 0u);
}

TEST(TaskInbox, TasksNeverStartedAreDestroyedUnrun) {
    std::atomic<int> destroyed{0};
    std::atomic<int> ran{0};
    {
        TaskInbox inbox;
        inbox.push(hold(std::make_unique<DestroyCount>(destroyed), ran));
        inbox.discard_all();
        EXPECT_EQ(destroyed.load(), 1);
        EXPECT_TRUE(inbox.looks_empty());
        inbox.push(hold(std::make_unique<DestroyCount>(destroyed), ran));
    }
    EXPECT_EQ(destroyed.load(), 2);
    EXPECT_EQ(ran.load(), 0);
}

TEST(TaskInbox, EveryTaskLeftByConcurrentThreadsStartsOnce) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    asio::io_context ctx;
    TaskInbox inbox;
    std::atomic<int> destroyed{0};
    std::atomic<int> ran{0};
    std::atomic<bool> pushing{true};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t)
        pushers.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) inbox.push(hold(std::make_unique<DestroyCount>(destroyed), ran));
        });
    std::thread done_marker([&] {
        for (auto& p : pushers) p.join();
        pushing = false;
    });
    std::size_t started = 0;
    while (pushing.load() || !inbox.looks_empty()) {
        started += inbox.start_all(ctx);
        ctx.poll();
        ctx.restart();
    }
    done_marker.join();
    started += inbox.start_all(ctx);
    ctx.run();
    EXPECT_EQ(started, std::size_t{kThreads * kPerThread});
    EXPECT_EQ(ran.load(), kThreads * kPerThread);
    EXPECT_EQ(destroyed.load(), kThreads * kPerThread);
}

}  // namespace
}  // namespace zun::core
