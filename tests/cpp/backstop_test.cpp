#include "core/runtime/backstop.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zun::core {
namespace {

using namespace std::chrono_literals;

// A queue of one kind of item, as the backstop sees it: whether anything
// waits, and what its drain does. The drain may be held at its start.
struct Queue {
    std::atomic<bool> pending{false};
    // How often the backstop looked whether anything waits.
    std::atomic<int> looks{0};
    std::atomic<int> drained_by_backstop{0};
    std::atomic<bool> hold_drain{false};
    std::atomic<bool> in_drain{false};
    std::atomic<bool> drain_over{false};
};

bool pending(void* context) noexcept {
    auto& queue = *static_cast<Queue*>(context);
    ++queue.looks;
    return queue.pending.load();
}

void drain(void* context) {
    auto& queue = *static_cast<Queue*>(context);
    queue.in_drain = true;
    while (queue.hold_drain.load()) std::this_thread::sleep_for(1ms);
    queue.pending = false;
    ++queue.drained_by_backstop;
    queue.drain_over = true;
}

// Each backstop's thread refers to it for the rest of the process: one
// object per test, of static storage, trivially destroyed.
Queue plain_queue, kept_up_queue, stopped_queue, forked_queue;
constinit Backstop plain{Backstop::Work{&plain_queue, pending, drain}, 10ms};
constinit Backstop kept_up{Backstop::Work{&kept_up_queue, pending, drain}, 300ms};
constinit Backstop stopped{Backstop::Work{&stopped_queue, pending, drain}, 10ms};
constinit Backstop forked{Backstop::Work{&forked_queue, pending, drain}, 10ms};

// Polls `condition` for up to 10 s: generous, since only a thread's
// scheduling (and one grace period) stands between the test and it.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void queue_one(Queue& queue, Backstop& backstop) {
    queue.pending = true;
    backstop.queued();
}

TEST(Backstop, DoesWhatNobodyElseDoesThenParksUntilTheNextThingIsQueued) {
    for (int round = 1; round <= 3; ++round) {
        queue_one(plain_queue, plain);
        ASSERT_TRUE(eventually([&] { return plain_queue.drained_by_backstop.load() == round; })) << round;
        ASSERT_TRUE(eventually([] { return plain.parked(); })) << round;
        EXPECT_FALSE(plain_queue.pending.load());
    }
}

TEST(Backstop, LeavesTheWorkToThoseWhoKeepDoingItAndStepsInWhenTheyStop) {
    queue_one(kept_up_queue, kept_up);
    // Another thread does some of the work more often than the grace period
    // while something always waits: the backstop keeps out of it.
    std::atomic<bool> keep_up{true};
    std::thread other([&] {
        while (keep_up.load()) {
            kept_up.drained();
            std::this_thread::sleep_for(1ms);
        }
    });
    // The backstop looks once per grace period while others keep at it.
    const int looks = kept_up_queue.looks.load();
    ASSERT_TRUE(eventually([&] { return kept_up_queue.looks.load() >= looks + 3; }));
    keep_up = false;
    other.join();
    EXPECT_EQ(kept_up_queue.drained_by_backstop.load(), 0);
    EXPECT_TRUE(kept_up_queue.pending.load());
    ASSERT_TRUE(eventually([] { return kept_up_queue.drained_by_backstop.load() == 1; }));
}

TEST(Backstop, StopWaitsForTheDrainInProgressAndNoDrainBeginsAfterIt) {
    stopped_queue.hold_drain = true;
    queue_one(stopped_queue, stopped);
    ASSERT_TRUE(eventually([] { return stopped_queue.in_drain.load(); }));
    std::atomic<bool> stop_returned{false};
    bool drain_over_at_return = false;
    std::thread stopper([&] {
        stopped.stop();
        drain_over_at_return = stopped_queue.drain_over.load();
        stop_returned = true;
    });
    EXPECT_FALSE(stop_returned.load());
    stopped_queue.hold_drain = false;
    stopper.join();
    EXPECT_TRUE(drain_over_at_return);
    // What is queued after the stop stays for the queue's own users.
    queue_one(stopped_queue, stopped);
    stopped.stop();
    EXPECT_EQ(stopped_queue.drained_by_backstop.load(), 1);
    EXPECT_TRUE(stopped_queue.pending.load());
}

TEST(Backstop, AForkedChildStartsABackstopOfItsOwn) {
    // The parent's thread runs, parked, when the child is forked: the child
    // has no copy of it.
    queue_one(forked_queue, forked);
    ASSERT_TRUE(eventually([] { return forked.parked(); }));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        queue_one(forked_queue, forked);
        const bool drained = eventually([] { return forked_queue.drained_by_backstop.load() == 2; });
        ::_exit(drained ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(forked_queue.drained_by_backstop.load(), 1);
}

}  // namespace
}  // namespace zun::core
