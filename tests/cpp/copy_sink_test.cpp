// The COPY FROM STDIN sink against a scripted server: how chunks are
// gathered into CopyData messages, and how finish ends the COPY. Also the
// quoting of savepoint names.

#include "support/connection_harness.hpp"
#include "support/fake_server.hpp"

#include "core/sessions/savepoint_sql.hpp"
#include "wire/statements/copy_in.hpp"
#include "wire/channel/request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zun::wire {
namespace {

namespace asio = boost::asio;
using test::await_future;
using test::ConnectionHarness;
namespace be = test::be;
namespace fe = test::fe;

const std::string kCopyStart = "B-E-S";  // stands for the COPY's Bind, Execute and Sync

asio::awaitable<std::shared_ptr<CopyInSink>> open_sink(CopyInSender sender, Responses responses) {
    EXPECT_TRUE(co_await sender.send(
        CopyInMessage::message(FrontendMessage::raw(Bytes::copy_from(kCopyStart)))));
    auto bound = co_await responses.next();
    auto started = co_await responses.next();
    EXPECT_TRUE(bound && started);
    co_return std::make_shared<CopyInSink>(std::move(sender), std::move(responses));
}

asio::awaitable<bool> send_all(std::shared_ptr<CopyInSink> sink, std::vector<std::string> chunks, bool flush) {
    for (const std::string& chunk : chunks) {
        if (!co_await sink->send_chunk(Bytes::copy_from(chunk))) co_return false;
    }
    if (flush && !co_await sink->flush()) co_return false;
    co_return true;
}

asio::awaitable<std::uint64_t> finish(std::shared_ptr<CopyInSink> sink) {
    auto rows = co_await sink->finish();
    co_return rows ? *rows : 0;
}

bool sent(ConnectionHarness& h, asio::awaitable<bool> op) {
    auto future = h.spawn(std::move(op));
    return await_future(future).value_or(false);
}

TEST(CopySinkTest, GathersSmallChunksAndSendsLargeOnesWhole) {
    ConnectionHarness h;
    auto [sender, receiver] = make_copy_in_channel();
    auto responses = h.inner().send(RequestMessages::copy_in(std::move(receiver)));
    ASSERT_TRUE(responses.has_value());
    auto opening = h.spawn(open_sink(std::move(sender), std::move(*responses)));
    h.server().expect(kCopyStart);
    h.server().send(be::bind_complete() + be::copy_in_response());
    auto sink = await_future(opening);
    ASSERT_TRUE(sink);

    // Four chunks of 1000 bytes stay in the buffer; the fifth sends all 5000.
    const std::string k1000(1000, 'a');
    ASSERT_TRUE(sent(h, send_all(*sink, {k1000, k1000, k1000, k1000, k1000}, false)));
    h.server().expect(fe::copy_data(std::string(5000, 'a')));

    // Exactly 4096 bytes are buffered; 10 more make them go out together.
    const std::string k4096(4096, 'b');
    ASSERT_TRUE(sent(h, send_all(*sink, {k4096, "0123456789"}, false)));
    h.server().expect(fe::copy_data(k4096 + "0123456789"));

    // A large chunk goes whole, behind what was buffered, in one message.
    const std::string k100(100, 'c');
    const std::string k10000(10000, 'd');
    ASSERT_TRUE(sent(h, send_all(*sink, {k100, k10000}, false)));
    h.server().expect(fe::copy_data(k100 + k10000));

    // finish sends the rest, then CopyDone and Sync, and reads the count.
    ASSERT_TRUE(sent(h, send_all(*sink, {"1\n2\n3\n"}, false)));
    auto finishing = h.spawn(finish(*sink));
    h.server().expect(fe::copy_data("1\n2\n3\n") + fe::copy_done() + fe::sync());
    h.server().send(be::command_complete("COPY 3") + be::ready_for_query());
    EXPECT_EQ(await_future(finishing).value_or(0), 3u);
}

TEST(CopySinkTest, DroppingAnUnfinishedSinkFailsTheCopy) {
    ConnectionHarness h;
    auto [sender, receiver] = make_copy_in_channel();
    auto responses = h.inner().send(RequestMessages::copy_in(std::move(receiver)));
    ASSERT_TRUE(responses.has_value());
    auto opening = h.spawn(open_sink(std::move(sender), std::move(*responses)));
    h.server().expect(kCopyStart);
    h.server().send(be::bind_complete() + be::copy_in_response());
    auto sink = await_future(opening);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sent(h, send_all(*sink, {"buffered"}, false)));
    sink->reset();
    h.server().expect(fe::copy_fail("") + fe::sync());
}

// The payload of the next item of a bare COPY channel; "" when none waits.
std::string take_payload(BoundedReceiver<CopyInMessage>& channel) {
    auto item = channel.try_receive();
    if (!item) return "";
    const FrontendMessage::CopyData* data = item->as_message()->as_copy_data();
    return std::string(data->first.view()) + std::string(data->second.view());
}

TEST(CopySinkTest, TheFormsThatDoNotWaitGatherAsTheWaitingOnesAndStopAtAFullChannel) {
    auto [sender, receiver] = make_copy_in_channel();
    auto [response_sender, response_receiver] = make_response_channel();
    CopyInSink sink(std::move(sender), Responses(std::move(response_receiver)));
    BoundedReceiver<CopyInMessage>& channel = receiver.receiver;

    // Gathering: four chunks of 1000 bytes stay, the fifth sends all 5000.
    const std::string k1000(1000, 'a');
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sink.try_send_chunk(Bytes::copy_from(k1000)));
    EXPECT_EQ(take_payload(channel), std::string(5000, 'a'));
    // A large chunk goes whole, behind the buffered bytes.
    ASSERT_TRUE(sink.try_send_chunk(Bytes::copy_from("xy")));
    ASSERT_TRUE(sink.try_send_chunk(Bytes::copy_from(std::string(5000, 'b'))));
    EXPECT_EQ(take_payload(channel), "xy" + std::string(5000, 'b'));
    EXPECT_EQ(take_payload(channel), "");

    // Two messages fill the channel: then nothing is taken, not even a chunk
    // that would only be buffered, and a flush reports that it would wait.
    const std::string k5000(5000, 'c');
    ASSERT_TRUE(sink.try_send_chunk(Bytes::copy_from(k5000)));
    ASSERT_TRUE(sink.try_flush());
    ASSERT_TRUE(sink.try_send_chunk(Bytes::copy_from(k5000)));
    EXPECT_FALSE(sink.try_flush());
    EXPECT_FALSE(sink.try_send_chunk(Bytes::copy_from("small")));
    EXPECT_FALSE(sink.try_send_chunk(Bytes::copy_from(k5000)));
    EXPECT_EQ(take_payload(channel), k5000);
    // One place is free again: a buffered chunk and its flush fill it.
    ASSERT_TRUE(sink.try_send_chunk(Bytes::copy_from("small")));
    EXPECT_FALSE(sink.try_flush());
    EXPECT_EQ(take_payload(channel), k5000);
    EXPECT_EQ(take_payload(channel), "small");
    EXPECT_EQ(take_payload(channel), "");

    // Once the connection task lets the channel go, chunks are left to the
    // waiting form (which reports the closed channel); a flush with nothing
    // buffered counts as done, as the waiting one does.
    ASSERT_TRUE(sink.try_send_chunk(Bytes::copy_from("kept")));
    { auto gone = std::move(channel); }
    EXPECT_FALSE(sink.try_send_chunk(Bytes::copy_from(k5000)));
    EXPECT_FALSE(sink.try_flush());
    CopyInSink empty(make_copy_in_channel().first, Responses(make_response_channel().second));
    EXPECT_TRUE(empty.try_flush());
}

TEST(SavepointSqlTest, NamesAreQuotedIdentifiers) {
    using core::SavepointCommand;
    EXPECT_EQ(core::savepoint_sql(SavepointCommand::Set, "Sp"), "SAVEPOINT \"Sp\"");
    EXPECT_EQ(core::savepoint_sql(SavepointCommand::Release, "a b"), "RELEASE SAVEPOINT \"a b\"");
    EXPECT_EQ(core::savepoint_sql(SavepointCommand::RollbackTo, "x\"; DROP TABLE t; --"),
              "ROLLBACK TO SAVEPOINT \"x\"\"; DROP TABLE t; --\"");
}

}  // namespace
}  // namespace zun::wire
