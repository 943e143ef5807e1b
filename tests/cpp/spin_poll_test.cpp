/*
 * Tests a polling helper for an asio io_context and the process-wide bookkeeping that decides
 * whether a blocking caller may poll at all. poll_one_until keeps polling until a handler runs,
 * the deadline passes or the context stops. It can also move a WorkerMark between idle and busy.
 * CallerSpinTurn is a single turn that one holder owns at a time, and BlockingCallPresence counts
 * callers while it lives. Both feed caller_poll_before_sleep. Two pure helpers read the runnable
 * count from a loadavg line and compare it with the core count. A forked child starts with none of
 * its parent's turn or presences.
 */
#include "core/runtime/spin_poll.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

namespace zun::core {
namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

TEST(SpinPoll, RunsAHandlerPostedFromAnotherThreadWhilePolling) {
    asio::io_context ctx{1};
    // Without the guard, an io_context with no work counts as stopped, which ends a poll at once
    // (see AStoppedContextEndsThePollAtOnce).
    auto hold = asio::make_work_guard(ctx);
    std::atomic<bool> polling{false};
    bool ran = false;
    std::thread poster([&] {
        while (!polling.load()) std::this_thread::yield();
        asio::post(ctx, [&] { ran = true; });
    });
    polling = true;
    // Generous: the poster only has to be scheduled once.
    const bool stepped = poll_one_until(ctx, Clock::now() + std::chrono::seconds(10));
    poster.join();
    EXPECT_TRUE(stepped);
    EXPECT_TRUE(ran);
}

TEST(SpinPoll, GivesUpAtTheDeadlineWithoutRunningAnything) {
    asio::io_context ctx{1};
    auto hold = asio::make_work_guard(ctx);
    const auto until = Clock::now() + std::chrono::milliseconds(2);
    EXPECT_FALSE(poll_one_until(ctx, until));
    // False together with a clock past the deadline shows that the poll waited the full 2 ms
    // rather than giving up early.
    EXPECT_GE(Clock::now(), until);
}

TEST(SpinPoll, AStoppedContextEndsThePollAtOnce) {
    asio::io_context ctx{1};
    auto hold = asio::make_work_guard(ctx);
    ctx.stop();
    // The guard still holds work and the deadline is an hour away, so returning at all shows that
    // the stop is what ended the poll.
    EXPECT_FALSE(poll_one_until(ctx, Clock::now() + std::chrono::hours(1)));
}

TEST(SpinPoll, OneCallerPollsAtATime) {
    // The turn is one for the whole process, so the second claimant is refused while the first
    // holds it.
    CallerSpinTurn first;
    ASSERT_TRUE(first);
    {
        CallerSpinTurn second;
        EXPECT_FALSE(second);
    }
    // The refused turn gave back nothing it did not hold.
    CallerSpinTurn third;
    EXPECT_FALSE(third);
}

TEST(SpinPoll, TheTurnIsFreeAgainOnceReleased) {
    { CallerSpinTurn taken; ASSERT_TRUE(taken); }
    CallerSpinTurn again;
    EXPECT_TRUE(again);
}

TEST(SpinPoll, ACallerAmongOthersSleepsWithoutPolling) {
    asio::io_context ctx{1};
    auto hold = asio::make_work_guard(ctx);
    BlockingCallPresence me;
    BlockingCallPresence other;
    // Two presences make this caller one among others.
    ASSERT_EQ(blocking_calls_now(), 2u);
    // Nothing is ready: a caller allowed to poll would spend the budget here
    // first; one among others returns at once without taking the turn.
    EXPECT_FALSE(caller_poll_before_sleep(ctx));
    CallerSpinTurn turn;
    // The turn is still free afterwards, which shows the call never took it.
    EXPECT_TRUE(turn);
}

TEST(SpinPoll, PresenceCountsOnlyWhileItLasts) {
    const unsigned before = blocking_calls_now();
    {
        BlockingCallPresence inside;
        EXPECT_EQ(blocking_calls_now(), before + 1);
    }
    EXPECT_EQ(blocking_calls_now(), before);
}

// An empty poll marks the worker idle, adding 1 to the total, and a repeated mark adds nothing. A
// poll that runs a handler clears the mark back to 0. A mark still set when the WorkerMark ends is
// taken away, leaving 0.
TEST(SpinPoll, AWorkerIsCountedIdleWhileItsPollsFindNothing) {
    asio::io_context ctx{1};
    auto hold = asio::make_work_guard(ctx);
    std::atomic<std::size_t> idle_total{0};
    {
        WorkerMark idle(idle_total);
        EXPECT_FALSE(poll_one_until(ctx, Clock::now(), &idle));
        EXPECT_EQ(idle_total.load(), 1u);
        idle.set(true);  // marking twice counts once
        EXPECT_EQ(idle_total.load(), 1u);
        asio::post(ctx, [] {});
        EXPECT_TRUE(poll_one_until(ctx, Clock::now() + std::chrono::seconds(10), &idle));
        EXPECT_EQ(idle_total.load(), 0u);
        idle.set(true);
    }
    EXPECT_EQ(idle_total.load(), 0u) << "a mark outlived its worker";
}

// The runnable count is the number before '/' in the fourth field. A missing field, missing
// digits, a missing slash or a count too large all give -1.
TEST(SpinPoll, ReadsTheRunnableCountOfALoadavgLine) {
    struct Case {
        const char* line;
        long runnable;
    };
    const Case cases[] = {
        {"0.52 0.58 0.59 3/467 12345\n", 3},
        {"12.00 9.10 4.33 17/1201 99\n", 17},
        {"0.00 0.00 0.00 1/1 1", 1},
        // Anything else is no answer, and polling goes on as before.
        {"", -1},
        {"0.52 0.58 0.59", -1},
        {"0.52 0.58 0.59 /467 12345", -1},
        {"0.52 0.58 0.59 3 467", -1},
        {"0.52 0.58 0.59 3", -1},
        {"0.52 0.58 0.59 99999999999/1 1", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runnable_in_loadavg(c.line, std::char_traits<char>::length(c.line)), c.runnable) << c.line;
    }
}

TEST(SpinPoll, PollsOnlyWhileTwoCoresAreLeftFree) {
    // True while runnable plus two does not exceed cores: 6 + 2 = 8 of 8 passes, 7 + 2 = 9 fails.
    EXPECT_TRUE(leaves_cores_free(1, 8));
    EXPECT_TRUE(leaves_cores_free(6, 8));
    EXPECT_FALSE(leaves_cores_free(7, 8));
    // One CPU-bound process per core, and the caller.
    EXPECT_FALSE(leaves_cores_free(9, 8));
}

TEST(SpinPoll, AForkedChildStartsWithNoCallerOfItsParent) {
    // The parent holds a presence and the turn across the fork. The child must see a count of 0
    // and a free turn, while the parent still sees its own count of 1 afterwards.
    BlockingCallPresence parent_call;
    CallerSpinTurn parent_turn;
    ASSERT_TRUE(parent_turn);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        CallerSpinTurn turn;
        _exit(blocking_calls_now() == 0 && turn ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(blocking_calls_now(), 1u);
}

}  // namespace
}  // namespace zun::core
