#include "common/settled_value.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zun {
namespace {

// The driver keeps each SettledValue in static storage and never destroys the
// value it settles, so that a thread still running at exit finds it. Each
// test's is static too: its value stays reachable, as in the driver, instead
// of being lost with a stack frame (which LeakSanitizer would rightly call a
// leak).

TEST(SettledValue, ThreadsThatRaceToTheFirstUseAllGetTheOneValueThatSettled) {
    static SettledValue<int> value;
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<const int*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            got[i] = &value.get([i] { return 100 + i; });
        });
    }
    for (auto& t : threads) t.join();
    for (const int* g : got) EXPECT_EQ(g, got[0]);
    EXPECT_GE(*got[0], 100);
    EXPECT_LT(*got[0], 100 + kThreads);
    // Settled: later uses compute nothing.
    EXPECT_EQ(&value.get([]() -> int { throw std::logic_error("computed again"); }), got[0]);
}

TEST(SettledValue, AFailedComputationSettlesNothing) {
    static SettledValue<int> value;
    EXPECT_THROW(value.get([]() -> int { throw std::runtime_error("no answer"); }), std::runtime_error);
    EXPECT_EQ(value.get([] { return 7; }), 7);
}

// The parent's thread is still computing when the fork comes: the child has
// no such thread, and must work the value out itself rather than wait.
TEST(SettledValue, AChildForkedDuringAFirstUseWorksTheValueOutItself) {
    static SettledValue<int> value;
    std::latch entered(1);
    std::latch release(1);
    std::thread first([&] {
        (void)value.get([&] {
            entered.count_down();
            release.wait();
            return 1;
        });
    });
    entered.wait();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(30);  // a child that waits is ended, and the test fails
        ::_exit(value.get([] { return 2; }) == 2 ? 0 : 1);
    }
    release.count_down();
    first.join();
    ASSERT_NE(child, -1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(value.get([] { return 3; }), 1);
}

}  // namespace
}  // namespace zun
