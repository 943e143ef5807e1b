// The task a fired cancel hook runs: its CancelRequest goes again while the
// statement is still awaited (the server drops one that reaches an idle
// backend), and stops once the statement's answer is in or the schedule is
// spent.

#include "core/runtime/cancel_cell.hpp"
#include "core/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace zun::core {
namespace {

using namespace std::chrono_literals;

// Runs send_while_awaited with a send that counts and lets the statement's
// answer arrive (drops `statement`) at the `answered_at`-th send.
int sends_until_answered(int answered_at, std::shared_ptr<const void> statement) {
    int sent = 0;
    std::weak_ptr<const void> watched = statement;
    auto send = [&]() -> boost::asio::awaitable<void> {
        if (++sent == answered_at) statement.reset();
        co_return;
    };
    auto done = boost::asio::co_spawn(shared_runtime().executor(), send_while_awaited(send, std::move(watched)),
                                      boost::asio::use_future);
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    done.get();
    return sent;
}

TEST(CancelResend, SendsAgainUntilTheStatementIsAnswered) {
    EXPECT_EQ(sends_until_answered(3, std::make_shared<char>()), 3);
}

TEST(CancelResend, AHookWithoutAStatementSendsOnce) {
    EXPECT_EQ(sends_until_answered(0, nullptr), 1);
}

TEST(CancelResend, TheScheduleIsQuickFirstAndEnds) {
    EXPECT_FALSE(cancel_resend_delay(0));
    EXPECT_EQ(cancel_resend_delay(1), 10ms);
    std::chrono::milliseconds total{0};
    unsigned sent = 1;
    while (auto delay = cancel_resend_delay(sent)) {
        EXPECT_GE(*delay, cancel_resend_delay(sent == 1 ? 1 : sent - 1).value());
        total += *delay;
        ++sent;
    }
    EXPECT_EQ(sent, 9u);
    EXPECT_LT(total, 5s);
}

}  // namespace
}  // namespace zun::core
