// CopyOutStream::try_next, the pull of a caller that must not wait: it takes
// what the server's answer has already delivered, gives nothing (and takes
// nothing) when next() would have to wait, and leaves a server error to
// next(), which reports it once the ReadyForQuery behind it has arrived.

#include "support/connection_harness.hpp"
#include "support/fake_server.hpp"
#include "support/started_copy_out.hpp"

#include "wire/channel/request.hpp"
#include "wire/statements/copy_out.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace zun::wire {
namespace {

namespace asio = boost::asio;
using test::await_future;
using test::ConnectionHarness;
namespace be = test::be;

using Step = WireResult<std::optional<Bytes>>;

asio::awaitable<Step> waiting_next(CopyOutStream stream) { co_return co_await stream.next(); }

// What the server sent may still be on its way from the connection's reader
// to the answer's channel: asks until the step is there, within the watchdog.
std::optional<Step> try_next_once_arrived(CopyOutStream& stream) {
    const auto deadline = std::chrono::steady_clock::now() + test::kWatchdog;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto step = stream.try_next()) return step;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "watchdog: nothing arrived";
    return std::nullopt;
}

std::string payload_of(const std::optional<Step>& step) {
    if (!step || !*step) return "<failed>";
    return **step ? std::string((**step)->view()) : "<end>";
}

CopyOutStream start(ConnectionHarness& h, const std::string& first_answer) {
    return test::start_copy_out(h, first_answer);
}

TEST(CopyOutTryNextTest, TakesWhatHasArrivedAndNothingBeforeItArrives) {
    ConnectionHarness h;
    CopyOutStream stream = start(h, be::copy_out_response());
    EXPECT_FALSE(stream.try_next());
    h.server().send(test::message('d', "1\n") + test::message('d', "2\n") + test::message('c', {}) +
                    be::command_complete("COPY 2") + be::ready_for_query());
    EXPECT_EQ(payload_of(try_next_once_arrived(stream)), "1\n");
    EXPECT_EQ(payload_of(try_next_once_arrived(stream)), "2\n");
    EXPECT_EQ(payload_of(try_next_once_arrived(stream)), "<end>");
}

TEST(CopyOutTryNextTest, LeavesAServerErrorToNextWhichWaitsForTheReadyForQuery) {
    ConnectionHarness h;
    CopyOutStream stream =
        start(h, be::copy_out_response() + test::message('d', "5\n") + be::error_response("22012", "division by zero"));
    EXPECT_EQ(payload_of(try_next_once_arrived(stream)), "5\n");
    EXPECT_FALSE(stream.try_next());
    auto failed = h.spawn(waiting_next(std::move(stream)));
    h.server().send(be::ready_for_query('E'));
    auto step = await_future(failed);
    ASSERT_TRUE(step);
    ASSERT_FALSE(step->has_value());
    EXPECT_EQ(step->error().kind(), ErrorKind::Db);
    EXPECT_EQ(h.ready_status()->load(), 'E');
}

}  // namespace
}  // namespace zun::wire
