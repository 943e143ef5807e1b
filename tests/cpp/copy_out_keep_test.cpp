// A pull whose blocking call was interrupted once it had its step gives the
// step back (copy_out_keep): the next pull takes it before anything else, a
// step given back after the COPY was closed is dropped, and the end and a
// server error come back as they went.

#include "core/sessions/copy_out.hpp"
#include "support/connection_harness.hpp"
#include "support/fake_server.hpp"
#include "support/started_copy_out.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace zun::core {
namespace {

using test::await_future;
using test::ConnectionHarness;
namespace be = test::be;

CopyOutStatePtr start(ConnectionHarness& h, const std::string& answer) {
    return std::make_shared<CopyOutState>(
        CopyOutSession{ConnKeepalive(PooledClient()), test::start_copy_out(h, answer)});
}

// A step that needs no wait, once what the server sent has reached the stream.
CopyOutStep pull_now(const CopyOutStatePtr& state) {
    const auto deadline = std::chrono::steady_clock::now() + test::kWatchdog;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto step = copy_out_next_now(state)) return std::move(*step);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "watchdog: nothing arrived";
    return std::optional<Bytes>();
}

std::string text_of(const CopyOutStep& step) {
    if (!step) return "error: " + step.error().message;
    return *step ? std::string((*step)->view()) : "<end>";
}

const std::string kRows = be::copy_out_response() + test::message('d', "1\n") + test::message('d', "2\n") +
                          test::message('c', {}) + be::command_complete("COPY 2") + be::ready_for_query();

TEST(CopyOutKeep, AStepGivenBackIsTheNextPullsBeforeAnythingElse) {
    ConnectionHarness h;
    CopyOutStatePtr state = start(h, kRows);
    CopyOutStep first = pull_now(state);
    ASSERT_EQ(text_of(first), "1\n");
    copy_out_keep(state, std::move(first));
    EXPECT_EQ(text_of(pull_now(state)), "1\n");
    EXPECT_EQ(text_of(pull_now(state)), "2\n");
    // The end, given back, ends the stream again.
    CopyOutStep end = pull_now(state);
    ASSERT_EQ(text_of(end), "<end>");
    copy_out_keep(state, std::move(end));
    EXPECT_EQ(text_of(pull_now(state)), "<end>");
    EXPECT_EQ(text_of(pull_now(state)), "<end>");
}

TEST(CopyOutKeep, AServerErrorGivenBackIsRaisedByTheNextPull) {
    ConnectionHarness h;
    CopyOutStatePtr state =
        start(h, be::copy_out_response() + be::error_response("22012", "division by zero") + be::ready_for_query());
    auto pulled = h.spawn(copy_out_next(state));
    CopyOutStep failed = std::move(*await_future(pulled));
    ASSERT_FALSE(failed);
    const std::string text = text_of(failed);
    copy_out_keep(state, std::move(failed));
    EXPECT_EQ(text_of(pull_now(state)), text);
    EXPECT_EQ(text_of(pull_now(state)), "<end>");
}

TEST(CopyOutKeep, AStepGivenBackOnceTheCopyIsClosedIsDropped) {
    ConnectionHarness h;
    CopyOutStatePtr state = start(h, kRows);
    CopyOutStep first = pull_now(state);
    ASSERT_TRUE(copy_out_close_now(state));
    copy_out_keep(state, std::move(first));
    EXPECT_EQ(text_of(pull_now(state)), "<end>");
}

}  // namespace
}  // namespace zun::core
