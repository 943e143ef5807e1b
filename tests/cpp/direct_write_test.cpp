// A request written by its own thread while the connection's writer is idle:
// it leaves without the connection's thread, its answer still reaches it, the
// order on the wire is the order of the requests whoever wrote them, a write
// the socket only partly takes is finished by the writer (also when every
// handle is gone meanwhile), and a broken socket fails the request as a
// failed write of the writer does.

#include "support/connection_harness.hpp"
#include "support/fake_server.hpp"

#include "wire/channel/client.hpp"
#include "wire/channel/direct_write.hpp"
#include "wire/channel/request.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zun::wire {
namespace {

namespace asio = boost::asio;
using test::await_future;
using test::ConnectionHarness;
using test::tag_of;
namespace be = test::be;
namespace fe = test::fe;

// The tags of an answer and its first DataRow value; how the reading ended.
struct Answer {
    std::string tags;
    std::string value;
    std::optional<ErrorKind> error;
};

asio::awaitable<Answer> read_answer(Responses responses) {
    Answer a;
    for (;;) {
        auto message = co_await responses.next();
        if (!message) {
            a.error = message.error().kind();
            co_return a;
        }
        a.tags += tag_of(*message);
        if (const auto* row = std::get_if<backend::DataRow>(&*message)) {
            std::vector<std::optional<backend::FieldRange>> ranges;
            if (row->collect_ranges(ranges) && !ranges.empty()) a.value = row->field(ranges[0]).value_or("NULL");
        }
    }
}

Responses send_raw(ClientInner& client, std::string_view bytes) {
    auto responses = client.send(RequestMessages::single(Bytes::copy_from(bytes)));
    EXPECT_TRUE(responses.has_value());
    return std::move(*responses);
}

std::string echo_answer(std::string_view value) {
    return be::row_description({"echo"}) + be::data_row({value}) + be::command_complete("SELECT 1") +
           be::ready_for_query();
}

// Waits until the connection's writer has nothing to do, so that the next
// request is written by its requester. The writer gets there by itself
// right after its last flush; this only waits for that step.
bool wait_writer_idle(ConnectionHarness& h) {
    const auto deadline = std::chrono::steady_clock::now() + test::kWatchdog;
    while (!h.direct_write()->writer_idle()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "watchdog: the writer never became idle";
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Holds the connection's thread until released, so that anything that
// reaches the server meanwhile was written by another thread.
class HeldConnectionThread {
public:
    explicit HeldConnectionThread(ConnectionHarness& h) {
        // The held thread keeps what it touches alive itself: this object
        // and the constructor's frame may be gone before it wakes.
        auto entered = std::make_shared<std::promise<void>>();
        auto in = entered->get_future();
        asio::post(h.connection_context(), [entered, released = release_.get_future().share()] {
            entered->set_value();
            released.wait();
        });
        in.wait();
    }
    HeldConnectionThread(const HeldConnectionThread&) = delete;
    HeldConnectionThread& operator=(const HeldConnectionThread&) = delete;
    ~HeldConnectionThread() { release(); }

    void release() {
        if (!released_) {
            released_ = true;
            release_.set_value();
        }
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

// A request big enough that a socket pair's send buffer takes only part of
// it while nobody reads.
std::string big_query(char fill) { return fe::query(std::string(2 << 20, fill)); }

TEST(DirectWriteTest, IdleWriterLetsTheRequesterWriteWithoutTheConnectionThread) {
    ConnectionHarness h;
    ASSERT_TRUE(wait_writer_idle(h));
    std::future<Answer> reader;
    {
        HeldConnectionThread held(h);
        reader = h.spawn(read_answer(send_raw(h.inner(), fe::query("SELECT 1"))));
        // Arrives while the connection's thread cannot run.
        h.server().expect(fe::query("SELECT 1"));
        h.server().send(echo_answer("1"));
    }
    auto answer = await_future(reader);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->tags, "TDCZ");
    EXPECT_EQ(answer->value, "1");
    EXPECT_EQ(answer->error, ErrorKind::Closed);
}

TEST(DirectWriteTest, PartialWriteIsFinishedByTheWriterAheadOfLaterRequests) {
    ConnectionHarness h;
    ASSERT_TRUE(wait_writer_idle(h));
    const std::string first = big_query('a');
    std::future<Answer> first_reader;
    std::future<Answer> second_reader;
    {
        HeldConnectionThread held(h);
        first_reader = h.spawn(read_answer(send_raw(h.inner(), first)));
        // The rest of the first went to the writer: this one queues behind it.
        EXPECT_FALSE(h.direct_write()->writer_idle());
        second_reader = h.spawn(read_answer(send_raw(h.inner(), fe::query("SELECT 2"))));
    }
    h.server().expect(first);
    h.server().expect(fe::query("SELECT 2"));
    h.server().send(echo_answer("first") + echo_answer("second"));
    auto a = await_future(first_reader);
    auto b = await_future(second_reader);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->value, "first");
    EXPECT_EQ(b->value, "second");
}

TEST(DirectWriteTest, LastHandleGoneWhileARestWaitsFinishesItBeforeTerminate) {
    ConnectionHarness h;
    ASSERT_TRUE(wait_writer_idle(h));
    const std::string request = big_query('c');
    {
        HeldConnectionThread held(h);
        // Cut short by the full socket, its answer dropped unread, then
        // every handle gone: the rest must still go out, and Terminate only
        // after the answer.
        (void)send_raw(h.inner(), request);
        h.drop_client();
    }
    h.server().expect(request);
    h.server().send(echo_answer("done"));
    h.server().expect(fe::terminate());
    EXPECT_TRUE(h.server().expect_eof());
    auto outcome = h.outcome();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->has_value());
}

TEST(DirectWriteTest, RequestsOfManyThreadsLeaveInTheOrderTheirAnswersAreAwaited) {
    // Writes by the requesters, by the writer (the rest of a large request)
    // and requests queued on the channel interleave; every answer still reaches
    // the request that the server read at that place.
    ConnectionHarness h;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    std::vector<std::vector<std::pair<std::string, std::future<Answer>>>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Every tenth request is large, so that some writes are cut
                // short and finished by the writer.
                std::string sql = std::to_string(t) + "_" + std::to_string(i);
                if (i % 10 == 3) sql += std::string(1 << 20, 'x');
                results[t].emplace_back(sql, h.spawn(read_answer(send_raw(h.inner(), fe::query(sql)))));
            }
        });
    }
    // The server answers each query with its own text, in the order read.
    for (int n = 0; n < kThreads * kPerThread; ++n) {
        auto [tag, body] = h.server().read_message();
        ASSERT_EQ(tag, 'Q');
        h.server().send(echo_answer(body.substr(0, body.size() - 1)));
    }
    for (auto& thread : threads) thread.join();
    for (auto& per_thread : results) {
        for (auto& [sql, future] : per_thread) {
            auto answer = await_future(future);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->value, sql);
        }
    }
}

// Polls `done` until it holds; false when the watchdog runs out first.
template <class Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + test::kWatchdog;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(DirectWriteTest, ARequestCountsAsWrittenOnceAllItsBytesAreOnTheSocket) {
    // What a cancel request waits for: written whole by its requester at
    // once; cut short, only once the writer has finished it (the server has
    // read enough); after the connection's end, whatever was asked for.
    ConnectionHarness h;
    ASSERT_TRUE(wait_writer_idle(h));
    const DirectWrite& writes = *h.direct_write();
    const std::uint64_t before = writes.last_submitted();
    const std::string big = big_query('w');
    std::future<Answer> small_reader;
    std::future<Answer> big_reader;
    {
        HeldConnectionThread held(h);
        small_reader = h.spawn(read_answer(send_raw(h.inner(), fe::query("SELECT 1"))));
        EXPECT_EQ(writes.last_submitted(), before + 1);
        EXPECT_TRUE(writes.written(before + 1));
        big_reader = h.spawn(read_answer(send_raw(h.inner(), big)));
        EXPECT_EQ(writes.last_submitted(), before + 2);
        EXPECT_FALSE(writes.written(before + 2));
    }
    // The server reads nothing yet: the rest cannot go out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(writes.written(before + 2));
    h.server().expect(fe::query("SELECT 1"));
    h.server().expect(big);
    EXPECT_TRUE(eventually([&] { return writes.written(before + 2); }));
    EXPECT_FALSE(writes.written(before + 3));
    h.server().send(echo_answer("small") + echo_answer("big"));
    ASSERT_TRUE(await_future(small_reader));
    ASSERT_TRUE(await_future(big_reader));
    h.server().close();
    ASSERT_TRUE(h.outcome());
    EXPECT_TRUE(writes.written(before + 3));
}

TEST(DirectWriteTest, TheWrittenCountNeverGoesBack) {
    // The writer's flush of bytes of its own (the Terminate) may report an
    // earlier request than one a requester wrote whole meanwhile.
    DirectWrite writes;
    writes.written_through(3);
    writes.written_through(1);
    EXPECT_TRUE(writes.written(3));
    EXPECT_FALSE(writes.written(4));
}

TEST(DirectWriteTest, BrokenSocketFailsTheRequestAndEndsTheConnection) {
    struct Case {
        const char* name;
        bool large;  // cut short by a full send buffer before the socket breaks
    };
    for (const Case& c : {Case{"refused at once", false}, Case{"broken midway", true}}) {
        SCOPED_TRACE(c.name);
        ConnectionHarness h;
        ASSERT_TRUE(wait_writer_idle(h));
        std::future<Answer> reader;
        {
            HeldConnectionThread held(h);
            if (!c.large) h.server().close();
            reader = h.spawn(read_answer(send_raw(h.inner(), c.large ? big_query('b') : fe::query("SELECT 1"))));
            if (c.large) h.server().close();
        }
        auto answer = await_future(reader);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->tags, "");
        EXPECT_EQ(answer->error, ErrorKind::Closed);
        auto outcome = h.outcome();
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->has_value());
        EXPECT_TRUE(h.client().is_closed());
        // Nothing is written once the connection has ended.
        auto refused = h.inner().send(RequestMessages::single(Bytes::copy_from(fe::query("SELECT 2"))));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), ErrorKind::Closed);
    }
}

TEST(DirectWriteTest, AnErrorThatEndsTheSessionStopsDirectWrites) {
    ConnectionHarness h;
    ASSERT_TRUE(wait_writer_idle(h));
    auto reader = h.spawn(read_answer(send_raw(h.inner(), fe::query("SELECT 1"))));
    h.server().expect(fe::query("SELECT 1"));
    h.server().send(test::message('E', be::error_fields("FATAL", "57P01", "terminating connection")));
    auto answer = await_future(reader);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error, ErrorKind::Db);
    EXPECT_FALSE(h.direct_write()->writer_idle());
    auto refused = h.inner().send(RequestMessages::single(Bytes::copy_from(fe::query("SELECT 2"))));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Closed);
}

}  // namespace
}  // namespace zun::wire
