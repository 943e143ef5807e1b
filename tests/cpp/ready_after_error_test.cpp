// Answers that fail with a server error go back to their caller only once
// the ReadyForQuery behind the error has arrived, so that the connection's
// recorded status is the server's status after the failure (a block the
// error failed reads as failed): a COPY FROM STDIN rejected at its finish, a
// COPY TO STDOUT failing half-way, and a transaction command. Also the tags
// that simple_command_tag reads, among them the ROLLBACK that answers the COMMIT of
// a failed block.

#include "support/connection_harness.hpp"
#include "support/fake_server.hpp"

#include "wire/channel/simple_command_tag.hpp"
#include "wire/channel/request.hpp"
#include "wire/statements/copy_in.hpp"
#include "wire/statements/copy_out.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace zun::wire {
namespace {

namespace asio = boost::asio;
using test::await_future;
using test::ConnectionHarness;
namespace be = test::be;
namespace fe = test::fe;

const std::string kStart = "B-E-S";  // stands for a COPY's Bind, Execute and Sync
const std::string kViolation = be::error_response("23505", "duplicate key value violates unique constraint");

// Long enough for an operation that does not wait for the ReadyForQuery to
// have come back; one that waits cannot come back before it is sent.
constexpr auto kEarlyReturn = std::chrono::milliseconds(200);

template <class T>
bool still_waiting(const std::future<T>& future) {
    return future.wait_for(kEarlyReturn) == std::future_status::timeout;
}

std::optional<ErrorKind> kind_of(const WireResult<std::uint64_t>& result) {
    return result ? std::nullopt : std::optional<ErrorKind>(result.error().kind());
}

asio::awaitable<std::optional<ErrorKind>> copy_in_rejected_at_finish(CopyInSender sender, Responses responses) {
    (void)co_await sender.send(CopyInMessage::message(FrontendMessage::raw(Bytes::copy_from(kStart))));
    (void)co_await responses.next();  // BindComplete
    (void)co_await responses.next();  // CopyInResponse
    CopyInSink sink(std::move(sender), std::move(responses));
    (void)co_await sink.send_chunk(Bytes::copy_from("1\n1\n"));
    co_return kind_of(co_await sink.finish());
}

TEST(ReadyAfterErrorTest, ACopyInRejectedAtItsFinishWaitsForTheReadyForQuery) {
    ConnectionHarness h;
    auto [sender, receiver] = make_copy_in_channel();
    auto responses = h.inner().send(RequestMessages::copy_in(std::move(receiver)));
    ASSERT_TRUE(responses.has_value());
    auto finished = h.spawn(copy_in_rejected_at_finish(std::move(sender), std::move(*responses)));
    h.server().expect(kStart);
    h.server().send(be::bind_complete() + be::copy_in_response());
    h.server().expect(fe::copy_data("1\n1\n") + fe::copy_done() + fe::sync());
    // The server reports the violation as soon as it meets it, and its
    // ReadyForQuery only once it has read on to the Sync.
    h.server().send(kViolation);
    EXPECT_TRUE(still_waiting(finished));
    h.server().send(be::ready_for_query('E'));
    EXPECT_EQ(await_future(finished).value_or(std::nullopt), ErrorKind::Db);
    EXPECT_EQ(h.ready_status()->load(), 'E');
}

asio::awaitable<std::optional<ErrorKind>> copy_out_failing(Responses responses) {
    (void)co_await responses.next();  // CopyOutResponse
    CopyOutStream stream(std::move(responses));
    auto first = co_await stream.next();
    EXPECT_TRUE(first && *first && (*first)->view() == "5\n");
    auto failed = co_await stream.next();
    co_return failed ? std::nullopt : std::optional<ErrorKind>(failed.error().kind());
}

TEST(ReadyAfterErrorTest, ACopyOutFailingHalfWayWaitsForTheReadyForQuery) {
    ConnectionHarness h;
    auto responses = h.inner().send(RequestMessages::single(Bytes::copy_from(kStart)));
    ASSERT_TRUE(responses.has_value());
    auto failed = h.spawn(copy_out_failing(std::move(*responses)));
    h.server().expect(kStart);
    h.server().send(be::copy_out_response() + test::message('d', "5\n") +
                    be::error_response("22012", "division by zero"));
    EXPECT_TRUE(still_waiting(failed));
    h.server().send(be::ready_for_query('E'));
    EXPECT_EQ(await_future(failed).value_or(std::nullopt), ErrorKind::Db);
    EXPECT_EQ(h.ready_status()->load(), 'E');
}

TEST(ReadyAfterErrorTest, AFailedCommandWaitsForTheReadyForQuery) {
    ConnectionHarness h;
    auto committed = h.spawn(simple_command_tag(h.client(), "COMMIT"));
    h.server().expect(fe::query("COMMIT"));
    h.server().send(kViolation);
    EXPECT_TRUE(still_waiting(committed));
    h.server().send(be::ready_for_query('I'));
    auto tag = await_future(committed);
    ASSERT_TRUE(tag);
    ASSERT_FALSE(tag->has_value());
    EXPECT_EQ(tag->error().kind(), ErrorKind::Db);
}

TEST(SimpleCommandTagTest, TheTagOfTheLastCommandOnceTheAnswerHasEnded) {
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::string> tag;  // nullopt: fails with kind `error`
        ErrorKind error = ErrorKind::Db;
    };
    const std::string done = be::ready_for_query();
    const Case cases[] = {
        {"committed", be::command_complete("COMMIT") + done, "COMMIT"},
        {"a failed block rolled back at its commit", be::command_complete("ROLLBACK") + done, "ROLLBACK"},
        {"outside a block, with a warning", be::notice_response("there is no transaction in progress") +
                                                be::command_complete("COMMIT") + done,
         "COMMIT"},
        {"rows are dropped", be::row_description({"a"}) + be::data_row({"1"}) + be::command_complete("SELECT 1") +
                                 be::command_complete("COMMIT") + done,
         "COMMIT"},
        {"no command", be::empty_query_response() + done, ""},
        {"a tag that is not UTF-8", be::command_complete("COMMIT\xff") + done, std::nullopt, ErrorKind::Parse},
        {"a message outside the exchange", be::parse_complete() + done, std::nullopt, ErrorKind::UnexpectedMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionHarness h;
        auto finished = h.spawn(simple_command_tag(h.client(), "COMMIT"));
        h.server().expect(fe::query("COMMIT"));
        h.server().send(c.answer);
        auto tag = await_future(finished);
        ASSERT_TRUE(tag);
        if (c.tag) {
            ASSERT_TRUE(tag->has_value()) << tag->error().to_string();
            EXPECT_EQ(**tag, *c.tag);
        } else {
            ASSERT_FALSE(tag->has_value());
            EXPECT_EQ(tag->error().kind(), c.error);
        }
    }
}

}  // namespace
}  // namespace zun::wire
