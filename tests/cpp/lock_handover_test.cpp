#include "core/runtime/lock_handover.hpp"

#include "core/runtime/spin_poll.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zun::core {
namespace {

using Clock = LockHandover::Clock;
using namespace std::chrono_literals;

// Teaches `handover` that holds last about `hold`.
void settle_average(LockHandover& handover, std::chrono::microseconds hold) {
    for (int i = 0; i < 400; ++i) handover.released(Clock::now() - hold);
}

void busy_for(std::chrono::microseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
    }
}

// `count` threads that, once `go` is set, take the lock through the line and
// give it up without a word, as a thread does that then sleeps or ends.
std::vector<std::thread> silent_takers(LockHandover& handover, std::atomic<bool>& go, int count) {
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&handover, &go] {
            while (!go.load()) std::this_thread::yield();
            handover.take([] {});
        });
    }
    return threads;
}

// Runs `body` on a thread of its own and reports whether it ended in time.
template <class Body>
bool ends_within(std::chrono::milliseconds limit, Body body) {
    auto done = std::async(std::launch::async, std::move(body));
    return done.wait_for(limit) == std::future_status::ready;
}

TEST(LockHandover, TheLineServesOnlyShortSteadyHolds) {
    struct Case {
        std::chrono::microseconds hold;
        bool lined;
    };
    const Case cases[] = {
        {0us, false},
        {5us, false},
        {LockHandover::kShortestHold + 1us, true},
        {60us, true},
        {LockHandover::kLongestHold - 1us, true},
        {2ms, false},
    };
    for (const Case& c : cases) {
        LockHandover handover;
        settle_average(handover, c.hold);
        EXPECT_EQ(handover.line_in_use(), c.lined && spinning_pays()) << c.hold.count() << " us";
    }
}

// Threads that take a plain mutex through the line, hold it for a short
// conversion and give it up, as blocking callers do with the interpreter
// lock: every turn is taken, nobody is inside twice, and nothing hangs.
TEST(LockHandover, ManyThreadsInLineAllTakeTheirTurns) {
    // Never paused, even on a loaded machine: the run is to go through the line.
    LockHandover handover(std::chrono::seconds(10));
    settle_average(handover, 60us);
    std::mutex lock;
    int inside = 0;
    std::atomic<int> overlaps{0};
    std::atomic<int> turns{0};
    constexpr int kThreads = 8;
    constexpr int kTurns = 400;
    const bool ended = ends_within(60s, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kTurns; ++i) {
                    const auto taken_at = handover.take([&] { lock.lock(); });
                    if (++inside != 1) overlaps.fetch_add(1);
                    busy_for(60us);
                    --inside;
                    lock.unlock();
                    handover.released(taken_at);
                    turns.fetch_add(1);
                    // The server's part of the round trip.
                    std::this_thread::sleep_for(100us);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    });
    ASSERT_TRUE(ended) << "the line stalled";
    EXPECT_EQ(turns.load(), kThreads * kTurns);
    EXPECT_EQ(overlaps.load(), 0);
    // The holds stayed in the line's range, so the run went through it.
    EXPECT_EQ(handover.line_in_use(), spinning_pays());
}

// A holder that gives the lock up without saying so (a sleep, another
// extension, the end of its thread) leaves it marked as held: the next
// thread watches for no longer than a few holds, then takes it plainly.
TEST(LockHandover, AHolderThatLeavesUnannouncedHoldsUpTheNextOnlyBriefly) {
    LockHandover handover;
    settle_average(handover, 60us);
    std::mutex lock;
    std::thread([&] {
        handover.take([&] { lock.lock(); });
        lock.unlock();
    }).join();
    const auto started = Clock::now();
    const bool ended = ends_within(10s, [&] {
        handover.released(handover.take([&] { lock.lock(); }));
        lock.unlock();
    });
    ASSERT_TRUE(ended);
    // Bounded by a few average holds; the margin is for a loaded machine.
    EXPECT_LT(Clock::now() - started, 2s);
}

// A late turn alone pauses the line briefly; late turns that keep coming
// soon after a pause ends lengthen it, up to a limit.
TEST(LockHandover, LateTurnsThatRecurLengthenThePause) {
    using std::chrono::nanoseconds;
    const std::int64_t first = nanoseconds(LockHandover::kFirstPause).count();
    const std::int64_t longest = nanoseconds(LockHandover::kLongestPause).count();
    const std::int64_t memory = nanoseconds(LockHandover::kPauseMemory).count();
    const std::int64_t end = 10 * memory;  // when the last pause ended
    struct Case {
        const char* what;
        std::int64_t now;
        std::int64_t last_end;
        std::int64_t last_length;
        std::int64_t pause;
    };
    const Case cases[] = {
        {"the first late turn", end, 0, 0, first},
        {"one during the pause", end - 1, end, first, 0},
        {"one just after it", end, end, first, 2 * first},
        {"one a while after it", end + memory - 1, end, 4 * first, 8 * first},
        {"one long after it", end + memory, end, 4 * first, first},
        {"one after the longest", end + 1, end, longest, longest},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LockHandover::next_pause_ns(c.now, c.last_end, c.last_length), c.pause) << c.what;
    }
}

// On a machine with more running threads than cores, the thread whose turn
// it is may not run for milliseconds while everyone behind it waits. A turn
// that comes far later than the turns ahead could explain takes the line
// out of use; turns of the usual length leave it in use. The threshold is
// set so that any wait behind another thread's watch trips it, or none does.
TEST(LockHandover, ATurnFarTooLatePausesTheLine) {
    if (!spinning_pays()) GTEST_SKIP() << "the line is never used on this machine";
    struct Case {
        std::chrono::nanoseconds stalled_turn;
        bool paused;
    };
    // Whether any taker waits behind another's watch depends on when the
    // scheduler starts them: on a busy machine they may each come after the
    // one before has gone. A few rounds make one with a wait all but certain.
    constexpr int kRounds = 5;
    const Case cases[] = {{1us, true}, {10s, false}};
    for (const Case& c : cases) {
        bool paused = false;
        for (int round = 0; round < kRounds && !paused; ++round) {
            LockHandover handover(c.stalled_turn);
            settle_average(handover, 60us);
            ASSERT_TRUE(handover.line_in_use());
            // Held, through the line, and never given up: every head in turn
            // watches it for a while before it goes on.
            handover.take([] {});
            std::atomic<bool> go{false};
            std::vector<std::thread> threads = silent_takers(handover, go, 8);
            go = true;
            for (std::thread& thread : threads) thread.join();
            paused = !handover.line_in_use();
        }
        EXPECT_EQ(paused, c.paused) << c.stalled_turn.count() << " ns";
    }
}

// A thread that sleeps between two calls holds the lock, as far as the line
// can tell, for the whole sleep. When it gives the lock up while others
// stand in line, and each of them in turn leaves unannounced, that one hold
// must not stretch every later watch to a multiple of itself.
TEST(LockHandover, OneLongHoldDoesNotStretchTheWatch) {
    LockHandover handover;
    settle_average(handover, 60us);
    std::atomic<bool> go{false};
    std::vector<std::thread> waiting = silent_takers(handover, go, 3);
    std::this_thread::sleep_for(10ms);
    handover.take([] {});  // the holder the line waits behind
    const auto started = Clock::now();
    go = true;
    busy_for(50us);
    // The sleeper of ten seconds comes back and gives the lock up.
    handover.released(Clock::now() - 10s);
    for (std::thread& thread : waiting) thread.join();
    // Each watch is bounded by a few of the longest holds the line serves;
    // stretched, the three would take seconds.
    EXPECT_LT(Clock::now() - started, 500ms);
}

// A thread that finds the lock held by someone who took it some other way
// (the mark says free) asks for it in the lock's own way and gets it when
// that holder lets go.
TEST(LockHandover, ALockTakenElsewhereIsWaitedForInItsOwnWay) {
    LockHandover handover;
    settle_average(handover, 60us);
    std::mutex lock;
    std::atomic<bool> holding{false};
    std::atomic<bool> let_go{false};
    std::thread other([&] {
        std::lock_guard guard(lock);
        holding = true;
        std::this_thread::sleep_for(50ms);
        let_go = true;
    });
    while (!holding.load()) std::this_thread::yield();
    handover.released(handover.take([&] { lock.lock(); }));
    EXPECT_TRUE(let_go.load());
    lock.unlock();
    other.join();
}

// A child forked while threads stand in line has only the forking thread;
// once the line is forgotten there, taking a lock does not wait for turns
// of threads that do not exist.
TEST(LockHandover, AForkedChildForgetsItsParentsLine) {
    LockHandover handover;
    settle_average(handover, 60us);
    std::mutex lock;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                const auto taken_at = handover.take([&] { lock.lock(); });
                busy_for(60us);
                lock.unlock();
                handover.released(taken_at);
                std::this_thread::sleep_for(50us);
            }
        });
    }
    int stalled = 0;
    for (int fork_no = 0; fork_no < 20; ++fork_no) {
        std::this_thread::sleep_for(3ms);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            alarm(3);
            handover.reset_after_fork();
            // The parent's mutex may have been held at the fork: the child
            // takes a lock of its own through the same line.
            std::mutex own;
            handover.released(handover.take([&] { own.lock(); }));
            own.unlock();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++stalled;
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(stalled, 0);
}

}  // namespace
}  // namespace zun::core
