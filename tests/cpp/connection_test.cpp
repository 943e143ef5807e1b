// The connection I/O task against a scripted server: routing of batches to
// requests, discarded answers, back-pressure, asynchronous messages, the
// COPY FROM STDIN drain, termination, and the failures that end the task.

#include "support/cluster_env.hpp"
#include "support/connect_runtime.hpp"
#include "support/connection_harness.hpp"
#include "support/fake_server.hpp"

#include "common/oneshot.hpp"
#include "wire/channel/client.hpp"
#include "wire/channel/connection.hpp"
#include "wire/channel/request.hpp"
#include "wire/channel/simple_query.hpp"

#include <gtest/gtest.h>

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

// What one request saw: the type bytes of its messages, the text fields of
// its DataRows, and the error that ended the reading (Closed after a
// complete answer).
struct Transcript {
    // The message type bytes in arrival order, e.g. "TDDCZ" for a row description, two rows, a
    // command complete and a ready-for-query.
    std::string tags;
    // One entry per DataRow: its first field's text, or "NULL".
    std::vector<std::string> values;
    // The error kind that ended the reading; always set once read_all returns.
    std::optional<ErrorKind> error;
};

// Reads until next() fails; a complete answer ends with Closed, an error answer with its own kind,
// e.g. Db.
asio::awaitable<Transcript> read_all(Responses responses) {
    Transcript t;
    for (;;) {
        auto message = co_await responses.next();
        if (!message) {
            t.error = message.error().kind();
            co_return t;
        }
        t.tags += tag_of(*message);
        if (const auto* row = std::get_if<backend::DataRow>(&*message)) {
            // Only the first field of each row is kept; a row whose ranges fail to collect, or
            // that has no fields, adds no value.
            std::vector<std::optional<backend::FieldRange>> ranges;
            if (row->collect_ranges(ranges) && !ranges.empty())
                t.values.emplace_back(row->field(ranges[0]).value_or("NULL"));
        }
    }
}

// Reads one message and drops the Responses.
asio::awaitable<char> read_one(Responses responses) {
    // Dropping Responses after one message leaves the rest of that answer for the connection to
    // discard.
    auto message = co_await responses.next();
    // '!' stands for a failed read.
    co_return message ? tag_of(*message) : '!';
}

// The ready status the client reports as each message arrives.
asio::awaitable<std::string> statuses_seen(Responses responses, std::shared_ptr<ClientInner> client) {
    std::string seen;
    for (;;) {
        auto message = co_await responses.next();
        if (!message) co_return seen;
        // Samples the shared status as each message arrives, so a status stored before its batch
        // is handed over shows on the batch's first message.
        seen += client->ready_status();
    }
}

Responses send_raw(ClientInner& client, std::string_view bytes) {
    // Wraps the bytes as a one-message request and returns its answer stream.
    auto responses = client.send(RequestMessages::single(Bytes::copy_from(bytes)));
    EXPECT_TRUE(responses.has_value());
    return std::move(*responses);
}

std::string outcome_cause(const WireResult<void>& outcome) {
    // Empty both for success and for an error without a cause.
    if (outcome || !outcome.error().cause()) return {};
    return outcome.error().cause()->to_string();
}

TEST(ConnectionTest, NoticeInsideAnAnswerIsConsumedAndBothHalvesReachTheSameRequest) {
    ConnectionHarness h;
    auto reader = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT a"))));
    h.server().expect(fe::query("SELECT a"));
    h.server().send(be::row_description({"a"}) + be::data_row({"1"}) + be::notice_response("careful") +
                    be::data_row({"2"}) + be::command_complete("SELECT 2") + be::ready_for_query());
    auto t = await_future(reader);
    ASSERT_TRUE(t);
    // The NoticeResponse is consumed by the connection and appears in no tag string; the rows on
    // either side of it reach the same reader.
    EXPECT_EQ(t->tags, "TDDCZ");
    EXPECT_EQ(t->values, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(t->error, ErrorKind::Closed);
}

TEST(ConnectionTest, ParameterStatusIsRecordedWhereverItArrives) {
    // Start-up parameters go into the harness; ParameterStatus messages are not handed to the
    // reader, hence tags "CZ".
    ConnectionHarness h({}, ServerParameters{{"TimeZone", "UTC"}});
    auto reader = h.spawn(read_all(send_raw(h.inner(), fe::query("SET x"))));
    h.server().expect(fe::query("SET x"));
    h.server().send(be::parameter_status("application_name", "first") + be::command_complete("SET") +
                    be::parameter_status("application_name", "second") + be::ready_for_query());
    auto t = await_future(reader);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tags, "CZ");
    const ServerParameters parameters = h.parameters();
    // The later of the two ParameterStatus values wins, and parameters from start-up are kept.
    EXPECT_EQ(parameters.at("application_name"), "second");
    EXPECT_EQ(parameters.at("TimeZone"), "UTC");
}

TEST(ConnectionTest, HeldBackStartupNoticesAreConsumedBeforeReading) {
    // Decodes a NoticeResponse into a BackendMessage, as it would be held back from start-up.
    BytesMut held;
    held.put_bytes(be::notice_response("from start-up"));
    auto decoded = MessageCodec::decode(held);
    ASSERT_TRUE(decoded && *decoded);
    std::deque<BackendMessage> held_back;
    held_back.push_back(std::move(**decoded));

    ConnectionHarness h(std::move(held_back));
    auto reader = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT 1"))));
    h.server().expect(fe::query("SELECT 1"));
    h.server().send(be::command_complete("SELECT 0") + be::ready_for_query());
    auto t = await_future(reader);
    ASSERT_TRUE(t);
    // The held-back notice is not delivered to the first request's reader.
    EXPECT_EQ(t->tags, "CZ");
}

TEST(ConnectionTest, ReadyStatusIsStoredBeforeTheBatchIsHandedOver) {
    ConnectionHarness h;
    // A fresh client reports 'I' before any answer.
    EXPECT_EQ(h.client().ready_status(), 'I');
    auto seen = h.spawn(statuses_seen(send_raw(h.inner(), fe::query("BEGIN")), h.client().inner()));
    h.server().expect(fe::query("BEGIN"));
    // CommandComplete travels in the same batch as the ReadyForQuery: its
    // reader must already see the new status.
    h.server().send(be::command_complete("BEGIN") + be::ready_for_query('T'));
    auto statuses = await_future(seen);
    ASSERT_TRUE(statuses);
    // Both messages see 'T', so the ReadyForQuery status was stored before the CommandComplete in
    // the same batch was handed over.
    EXPECT_EQ(*statuses, "TT");
    EXPECT_EQ(h.client().ready_status(), 'T');
}

TEST(ConnectionTest, DroppedResponsesIsDiscardedAndTheNextRequestGetsItsOwnAnswer) {
    ConnectionHarness h;
    auto first = h.spawn(read_one(send_raw(h.inner(), fe::query("SELECT a"))));
    h.server().expect(fe::query("SELECT a"));
    // An incomplete answer: the reader takes the RowDescription and drops its Responses.
    h.server().send(be::row_description({"a"}) + be::data_row({"a1"}));
    EXPECT_EQ(await_future(first), 'T');

    // Returns its first message's tag followed by the status seen at that moment.
    auto second = h.spawn([](Responses responses, std::shared_ptr<ClientInner> client) -> asio::awaitable<std::string> {
        auto message = co_await responses.next();
        co_return std::string(1, message ? tag_of(*message) : '!') + client->ready_status();
    }(send_raw(h.inner(), fe::query("SELECT b")), h.client().inner()));
    h.server().expect(fe::query("SELECT b"));
    // The rest of the dropped answer ends in 'T', which the second request
    // must see recorded by the time its own first message arrives.
    h.server().send(be::data_row({"a2"}) + be::command_complete("SELECT 2") + be::ready_for_query('T') +
                    be::command_complete("SELECT 0"));
    // 'C' is SELECT b's CommandComplete, so the dropped answer's remaining row and end were
    // discarded, while its 'T' was still recorded.
    EXPECT_EQ(await_future(second), "CT");
    EXPECT_EQ(h.client().ready_status(), 'T');
}

// The number of batches an answer came in, up to its end.
asio::awaitable<int> batches_of(Responses responses) {
    // next_in_batch returns messages already handed over without waiting; only when it has none
    // does next() wait for a new batch, and that wait is counted.
    int batches = 0;
    for (;;) {
        std::optional<WireResult<backend::Message>> message = responses.next_in_batch();
        if (!message) {
            message.emplace(co_await responses.next());
            ++batches;
        }
        // The read that ends the answer also went through next() and was counted, so one is taken
        // off. E.g. one data batch plus the Closed read gives 2, and the result is 1.
        if (!*message) co_return batches - 1;  // the end of the answer is not a batch
    }
}

TEST(ConnectionTest, AnAnswerThatHasArrivedGoesOverInOneBatch) {
    // Several reads' worth of rows, or of a COPY TO STDOUT's data, sent at once.
    std::string rows = be::row_description({"a"});
    std::string copy_out = be::copy_out_response();
    // 2000 small rows, or 2000 CopyData lines, in one write so the whole answer has arrived before
    // it is read.
    for (int i = 0; i < 2000; ++i) {
        rows += be::data_row({"row " + std::to_string(i)});
        copy_out += test::message('d', "row " + std::to_string(i) + "\n");
    }
    rows += be::command_complete("SELECT 2000");
    copy_out += test::message('c', {}) + be::command_complete("COPY 2000");
    for (const std::string& answer : {rows, copy_out}) {
        // Traces the first byte of the answer: 'T' for the rows, 'H' for the COPY TO STDOUT
        // answer.
        SCOPED_TRACE(answer.substr(0, 1));
        ConnectionHarness h;
        auto counted = h.spawn(batches_of(send_raw(h.inner(), fe::query("SELECT a"))));
        h.server().expect(fe::query("SELECT a"));
        h.server().send(answer + be::ready_for_query());
        auto batches = await_future(counted);
        ASSERT_TRUE(batches);
        // Handed over read by read, it would take a batch per few kilobytes.
        EXPECT_LE(*batches, 2);
    }
}

TEST(ConnectionTest, RowsBeforeTheEndOfTheStreamReachTheirReader) {
    ConnectionHarness h;
    auto reader = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT a"))));
    h.server().expect(fe::query("SELECT a"));
    h.server().send(be::row_description({"a"}) + be::data_row({"1"}) + be::data_row({"2"}));
    // The server stops sending without a CommandComplete; rows already received still reach the
    // reader before Closed.
    h.server().shutdown_write();
    auto t = await_future(reader);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tags, "TDD");
    EXPECT_EQ(t->values, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(t->error, ErrorKind::Closed);
    // The task itself ends with Closed, because the stream ended between two messages.
    auto outcome = h.outcome();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().kind(), ErrorKind::Closed);
}

TEST(ConnectionTest, ErrorAnswerGoesToItsRequestAndTheConnectionStaysUp) {
    ConnectionHarness h;
    auto failing = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT x"))));
    auto next = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT 1"))));
    // Both queries are written before any answer; the first ReadyForQuery ends the failing answer
    // and what follows goes to the second request.
    h.server().expect(fe::query("SELECT x") + fe::query("SELECT 1"));
    h.server().send(be::error_response("42703", "column \"x\" does not exist") + be::ready_for_query() +
                    be::command_complete("SELECT 0") + be::ready_for_query());
    auto f = await_future(failing);
    ASSERT_TRUE(f);
    // The ErrorResponse carries no tag into the transcript; it ends the read as a Db error.
    EXPECT_EQ(f->tags, "");
    EXPECT_EQ(f->error, ErrorKind::Db);
    auto n = await_future(next);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->tags, "CZ");
    EXPECT_FALSE(h.client().is_closed());
}

TEST(ConnectionTest, AnErrorThatEndsTheSessionClosesTheConnectionBeforeItsReaderSeesIt) {
    // After FATAL or PANIC the server closes the socket; until the reader
    // sees that, the pool must not take the connection for usable.
    for (const char* severity : {"FATAL", "PANIC"}) {
        SCOPED_TRACE(severity);
        ConnectionHarness h;
        auto failing = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT pg_sleep(10)"))));
        h.server().expect(fe::query("SELECT pg_sleep(10)"));
        h.server().send(test::message('E', be::error_fields(severity, "57P01",
                                                              "terminating connection due to administrator command")));
        auto f = await_future(failing);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->error, ErrorKind::Db);
        // The client counts as closed once its reader has seen the FATAL or PANIC error, although
        // the fake server never closed its end.
        EXPECT_TRUE(h.client().is_closed());
    }
}

TEST(ConnectionTest, SlowReaderHoldsBackTheConnectionWithoutLosingOrder) {
    ConnectionHarness h;
    // A gate that keeps the slow reader from reading until the test opens it.
    auto [gate_tx, gate_rx] = make_oneshot<int>();
    auto slow_responses = send_raw(h.inner(), fe::query("SELECT slow"));
    // Its answer piles up unread while the gate is closed.
    auto slow = h.spawn([](OneshotReceiver<int> gate, Responses responses) -> asio::awaitable<Transcript> {
        co_await gate.receive();
        co_return co_await read_all(std::move(responses));
    }(std::move(gate_rx), std::move(slow_responses)));
    auto behind = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT behind"))));
    h.server().expect(fe::query("SELECT slow") + fe::query("SELECT behind"));

    // Each ParameterStatus ends a batch, so the slow answer comes in five
    // batches; the reader may leave only two of them untaken.
    std::string answer = be::row_description({"v"}) + be::data_row({"1"});
    // i runs from 2 to 5: four ParameterStatus messages, each followed by a DataRow, so the slow
    // answer comes in five batches.
    for (int i = 2; i <= 5; ++i)
        answer += be::parameter_status("progress", std::to_string(i - 1)) + be::data_row({std::to_string(i)});
    answer += be::command_complete("SELECT 5") + be::ready_for_query();
    h.server().send(answer + be::command_complete("SELECT 0") + be::ready_for_query());

    // Two batches are handed over, the second ParameterStatus is consumed,
    // and the third batch finds the channel full.
    const auto deadline = std::chrono::steady_clock::now() + test::kWatchdog;
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "watchdog: the second ParameterStatus never arrived";
            break;
        }
        const auto parameters = h.parameters();
        const auto it = parameters.find("progress");
        if (it != parameters.end() && it->second != "1") {
            // Stopping at "2" means the connection blocked before the third ParameterStatus.
            EXPECT_EQ(it->second, "2");
            break;
        }
        std::this_thread::yield();
    }
    // The behind answer sits after the slow one on the stream, so it cannot have arrived yet.
    EXPECT_NE(behind.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(h.parameters().at("progress"), "2");

    // Opens the gate; the slow reader then drains its channel and the connection moves on.
    gate_tx.send(1);
    auto s = await_future(slow);
    ASSERT_TRUE(s);
    // All five rows arrive in order; the ParameterStatus messages never reach the reader.
    EXPECT_EQ(s->tags, "TDDDDDCZ");
    EXPECT_EQ(s->values, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    auto b = await_future(behind);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->tags, "CZ");
    // progress ends at "4", the last status in the slow answer.
    EXPECT_EQ(h.parameters().at("progress"), "4");
}

// A reader that goes away while the connection waits for room in its full
// channel releases the connection: the rest of its answer is discarded and
// the next request gets its own.
TEST(ConnectionTest, ReaderDroppedWhileItsChannelIsFullReleasesTheConnection) {
    ConnectionHarness h;
    auto [gate_tx, gate_rx] = make_oneshot<int>();
    auto stalled_responses = send_raw(h.inner(), fe::query("SELECT stalled"));
    // Holds its Responses unread until the gate opens, then drops it.
    auto stalled = h.spawn([](OneshotReceiver<int> gate, Responses responses) -> asio::awaitable<int> {
        co_await gate.receive();
        // Moving into a local destroys the Responses at co_return, while the connection still
        // waits for room in its channel.
        Responses dropped = std::move(responses);
        co_return 0;
    }(std::move(gate_rx), std::move(stalled_responses)));
    auto behind = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT behind"))));
    h.server().expect(fe::query("SELECT stalled") + fe::query("SELECT behind"));

    std::string answer = be::row_description({"v"});
    // Four DataRow and ParameterStatus pairs; each status ends a batch.
    for (int i = 1; i <= 4; ++i)
        answer += be::data_row({std::to_string(i)}) + be::parameter_status("n", std::to_string(i));
    answer += be::command_complete("SELECT 4") + be::ready_for_query('T');
    h.server().send(answer + be::command_complete("SELECT 0") + be::ready_for_query());
    // The third batch finds the channel full; the answer behind it waits.
    const auto deadline = std::chrono::steady_clock::now() + test::kWatchdog;
    // Waits until n reaches "2", the point at which the connection finds the channel full and
    // blocks.
    while (h.parameters().count("n") == 0 || h.parameters().at("n") != "2") {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "watchdog: the second ParameterStatus never arrived";
            break;
        }
        std::this_thread::yield();
    }
    // The behind answer must not have arrived while the stalled reader holds the connection.
    EXPECT_NE(behind.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    gate_tx.send(1);
    EXPECT_EQ(await_future(stalled), 0);
    auto b = await_future(behind);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->tags, "CZ");
    // The behind answer's ReadyForQuery sets 'I' after the discarded answer's 'T'.
    EXPECT_EQ(h.client().ready_status(), 'I');
    // n reaching "4" shows the discarded rest of the answer was still parsed for its
    // ParameterStatus messages.
    EXPECT_EQ(h.parameters().at("n"), "4");
    // With the last handle gone the task writes Terminate, closes its stream and ends with
    // success.
    h.drop_client();
    h.server().expect(fe::terminate());
    EXPECT_TRUE(h.server().expect_eof());
    auto outcome = h.outcome();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->has_value());
}

TEST(ConnectionTest, ManyOperationsFromSeveralThreadsEachGetTheirOwnAnswer) {
    ConnectionHarness h;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    // One list per thread of each query text and the future for its answer.
    std::vector<std::vector<std::pair<std::string, std::future<WireResult<std::vector<SimpleQueryMessage>>>>>>
        results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string sql = "SELECT " + std::to_string(t) + "_" + std::to_string(i);
                // h.spawn and simple_query are called from several threads at once.
                results[t].emplace_back(sql, h.spawn(h.client().simple_query(sql)));
            }
        });
    }
    // The server echoes each query's text back as its one value.
    for (int n = 0; n < kThreads * kPerThread; ++n) {
        // Answers each Query in the order it arrives, whichever thread sent it.
        auto [tag, body] = h.server().read_message();
        ASSERT_EQ(tag, 'Q');
        // Drops the NUL that ends the query text in the Query body.
        const std::string sql = body.substr(0, body.size() - 1);
        h.server().send(be::row_description({"echo"}) + be::data_row({sql}) + be::command_complete("SELECT 1") +
                        be::ready_for_query());
    }
    for (auto& thread : threads) thread.join();
    for (auto& per_thread : results) {
        for (auto& [sql, future] : per_thread) {
            auto messages = await_future(future);
            ASSERT_TRUE(messages && *messages) << sql;
            // Three messages, with the row at index 1; its value must be the same thread's query
            // text.
            ASSERT_EQ((*messages)->size(), 3u) << sql;
            const SimpleQueryRow* row = (**messages)[1].as_row();
            ASSERT_NE(row, nullptr);
            auto value = row->try_get(0);
            ASSERT_TRUE(value && *value);
            EXPECT_EQ(**value, sql);
        }
    }
}

TEST(ConnectionTest, LastHandleGoneTerminatesOnlyAfterTheOutstandingAnswer) {
    ConnectionHarness h;
    auto reader = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT 1"))));
    // The last handle goes while the answer is still outstanding.
    h.drop_client();
    h.server().expect(fe::query("SELECT 1"));
    h.server().send(be::command_complete("SELECT 0") + be::ready_for_query());
    // Had Terminate gone out first, the task would have stopped reading and
    // this answer would never have arrived.
    auto t = await_future(reader);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tags, "CZ");
    // Terminate comes only after the outstanding answer, then end of stream.
    h.server().expect(fe::terminate());
    EXPECT_TRUE(h.server().expect_eof());
    auto outcome = h.outcome();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->has_value());
}

TEST(ConnectionTest, QueuedRequestIsWrittenBeforeTerminate) {
    ConnectionHarness h;
    // Dropped at once: the request is still written, and Terminate waits
    // for its answer even though nobody reads it.
    (void)send_raw(h.inner(), fe::query("SELECT 1"));
    h.drop_client();
    h.server().expect(fe::query("SELECT 1"));
    h.server().send(be::command_complete("SELECT 0") + be::ready_for_query());
    h.server().expect(fe::terminate());
    EXPECT_TRUE(h.server().expect_eof());
    auto outcome = h.outcome();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->has_value());
}

// --- COPY FROM STDIN ---

const std::string kCopyStart = "B-E-S";  // stands for the COPY's Bind, Execute and Sync

// The sender half of a COPY's input channel and a future for the COPY's answer.
struct CopyRequest {
    CopyInSender sink;
    std::future<Transcript> reader;
};

CopyRequest start_copy(ConnectionHarness& h) {
    // The receiver half travels inside the request; the sender stays with the test.
    auto [sink, receiver] = make_copy_in_channel();
    auto responses = h.inner().send(RequestMessages::copy_in(std::move(receiver)));
    EXPECT_TRUE(responses.has_value());
    return {std::move(sink), h.spawn(read_all(std::move(*responses)))};
}

void sink_send(CopyInSender& sink, CopyInMessage message) {
    // Fails the test if the channel refuses the message.
    EXPECT_TRUE(sink.try_send(std::move(message)).has_value());
}

TEST(ConnectionTest, CopyDrainWritesOnlyCopyDataUntilItsEnd) {
    struct Case {
        const char* name;
        bool finish;  // Done, or the sink dropped
        std::string closing;
        std::string copy_answer;
        std::string copy_tags;
        ErrorKind copy_end;
    };
    // finished: the sink sends Done, and CopyDone and Sync go out. sink dropped: CopyFail with an
    // empty message and Sync go out, and the server answers with an error.
    const Case cases[] = {
        {"finished", true, fe::copy_done() + fe::sync(), be::command_complete("COPY 1") + be::ready_for_query(),
         "2GCZ", ErrorKind::Closed},
        {"sink dropped", false, fe::copy_fail("") + fe::sync(),
         be::error_response("57014", "COPY from stdin failed") + be::ready_for_query(), "2G", ErrorKind::Db},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionHarness h;
        auto copy = start_copy(h);
        // The first message goes out as raw bytes, exactly as given, so the server sees
        // kCopyStart.
        sink_send(copy.sink, CopyInMessage::message(FrontendMessage::raw(Bytes::copy_from(kCopyStart))));
        h.server().expect(kCopyStart);
        h.server().send(be::bind_complete() + be::copy_in_response());

        // Queued while the COPY runs: it must wait for the COPY's end.
        auto behind = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT behind"))));
        sink_send(copy.sink, CopyInMessage::message(FrontendMessage::copy_data(Bytes::copy_from("1\n"))));
        h.server().expect(fe::copy_data("1\n"));
        // Done ends the COPY normally; assigning an empty sender drops the sink, which closes the
        // COPY with CopyFail.
        if (c.finish)
            sink_send(copy.sink, CopyInMessage::done());
        else
            copy.sink = CopyInSender();
        // The queued query is written only after the COPY's closing messages.
        h.server().expect(c.closing + fe::query("SELECT behind"));
        h.server().send(c.copy_answer + be::command_complete("SELECT 0") + be::ready_for_query());

        auto t = await_future(copy.reader);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->tags, c.copy_tags);
        // The COPY reader ends with Closed after a complete answer, with Db after the server's
        // error.
        EXPECT_EQ(t->error, c.copy_end);
        auto b = await_future(behind);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->tags, "CZ");
    }
}

// The last handle going while a COPY runs: the COPY goes on to its end, its
// answer is awaited, and only then is Terminate written.
TEST(ConnectionTest, LastHandleGoneDuringACopyTerminatesAfterTheCopysAnswer) {
    ConnectionHarness h;
    auto copy = start_copy(h);
    sink_send(copy.sink, CopyInMessage::message(FrontendMessage::raw(Bytes::copy_from(kCopyStart))));
    h.server().expect(kCopyStart);
    h.server().send(be::bind_complete() + be::copy_in_response());
    // The last handle goes while the COPY is running.
    h.drop_client();
    sink_send(copy.sink, CopyInMessage::message(FrontendMessage::copy_data(Bytes::copy_from("1\n"))));
    h.server().expect(fe::copy_data("1\n"));
    sink_send(copy.sink, CopyInMessage::done());
    h.server().expect(fe::copy_done() + fe::sync());
    h.server().send(be::command_complete("COPY 1") + be::ready_for_query());
    auto t = await_future(copy.reader);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tags, "2GCZ");
    // Terminate comes only after the COPY's ReadyForQuery.
    h.server().expect(fe::terminate());
    EXPECT_TRUE(h.server().expect_eof());
    auto outcome = h.outcome();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->has_value());
}

// A COPY statement the server refuses never puts it in COPY mode; closing
// the COPY anyway would earn a second ReadyForQuery, which the next request
// must not mistake for its answer.
TEST(ConnectionTest, RefusedCopyLeavesNoStrayAnswerForTheNextRequest) {
    const std::string refusal = be::error_response("42P01", "relation \"t\" does not exist") + be::ready_for_query();

    {
        SCOPED_TRACE("refusal routed before the sink goes");
        ConnectionHarness h;
        auto copy = start_copy(h);
        sink_send(copy.sink, CopyInMessage::message(FrontendMessage::raw(Bytes::copy_from(kCopyStart))));
        h.server().expect(kCopyStart);
        h.server().send(refusal);
        auto t = await_future(copy.reader);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->error, ErrorKind::Db);
        // Dropping the sink after the refusal writes nothing for it.
        copy.sink = CopyInSender();
        // Nothing closes a COPY that never started: the next bytes are the
        // next request's.
        auto next = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT 1"))));
        h.server().expect(fe::query("SELECT 1"));
        h.server().send(be::command_complete("SELECT 0") + be::ready_for_query());
        auto n = await_future(next);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->tags, "CZ");
    }
    {
        SCOPED_TRACE("sink gone before the refusal arrives");
        ConnectionHarness h;
        auto copy = start_copy(h);
        sink_send(copy.sink, CopyInMessage::message(FrontendMessage::raw(Bytes::copy_from(kCopyStart))));
        h.server().expect(kCopyStart);
        // Sink dropped right after the COPY statement, before the server has answered.
        copy.sink = CopyInSender();
        // Nothing is written for the COPY's end before the server has said
        // whether it entered COPY mode; the request behind waits for that.
        auto next = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT 1"))));
        // The refusal arrives after the sink is gone; no CopyFail precedes the next query.
        h.server().send(refusal);
        auto t = await_future(copy.reader);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->error, ErrorKind::Db);
        h.server().expect(fe::query("SELECT 1"));
        h.server().send(be::command_complete("SELECT 0") + be::ready_for_query());
        auto n = await_future(next);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->tags, "CZ");
        // The connection stays usable after the refusal.
        EXPECT_FALSE(h.client().is_closed());
    }
    {
        SCOPED_TRACE("refusal routed while the sink stays open");
        ConnectionHarness h;
        auto copy = start_copy(h);
        sink_send(copy.sink, CopyInMessage::message(FrontendMessage::raw(Bytes::copy_from(kCopyStart))));
        h.server().expect(kCopyStart);
        h.server().send(refusal);
        auto t = await_future(copy.reader);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->error, ErrorKind::Db);
        // The sink is still held: the writer must not wait on it.
        auto next = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT 1"))));
        h.server().expect(fe::query("SELECT 1"));
        h.server().send(be::command_complete("SELECT 0") + be::ready_for_query());
        auto n = await_future(next);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->tags, "CZ");
        // After the refusal the connection closes the sink's channel from its side.
        EXPECT_TRUE(copy.sink.is_closed());
    }
    {
        SCOPED_TRACE("sink gone before it sent anything");
        ConnectionHarness h;
        auto copy = start_copy(h);
        // Dropped before sending anything: the reader ends with Closed and nothing is written for
        // the COPY.
        copy.sink = CopyInSender();
        auto t = await_future(copy.reader);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->error, ErrorKind::Closed);
        auto next = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT 1"))));
        h.server().expect(fe::query("SELECT 1"));
        h.server().send(be::command_complete("SELECT 0") + be::ready_for_query());
        auto n = await_future(next);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->tags, "CZ");
    }
}

// A sink that ends before the CopyInResponse has been read: its CopyFail
// waits for COPY mode and then goes out.
TEST(ConnectionTest, SinkGoneBeforeCopyModeIsKnownClosesTheCopyOnceItStarts) {
    ConnectionHarness h;
    auto copy = start_copy(h);
    sink_send(copy.sink, CopyInMessage::message(FrontendMessage::raw(Bytes::copy_from(kCopyStart))));
    h.server().expect(kCopyStart);
    copy.sink = CopyInSender();
    h.server().send(be::bind_complete() + be::copy_in_response());
    // Once the CopyInResponse arrives, the held-back CopyFail and Sync go out.
    h.server().expect(fe::copy_fail("") + fe::sync());
    h.server().send(be::error_response("57014", "COPY from stdin failed") + be::ready_for_query());
    auto t = await_future(copy.reader);
    ASSERT_TRUE(t);
    // '2' and 'G' are the BindComplete and the CopyInResponse; the error ends the read as Db.
    EXPECT_EQ(t->tags, "2G");
    EXPECT_EQ(t->error, ErrorKind::Db);
    auto next = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT 1"))));
    h.server().expect(fe::query("SELECT 1"));
    h.server().send(be::command_complete("SELECT 0") + be::ready_for_query());
    auto n = await_future(next);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->tags, "CZ");
}

// A COPY FROM STDIN sent as an ordinary request leaves the server waiting
// for data nobody will send: the caller gets the batch (and so its error),
// and the connection ends rather than hand later requests wrong answers or
// none.
TEST(ConnectionTest, CopyModeEnteredByAnOrdinaryRequestEndsTheConnection) {
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
        std::string tags;
    };
    // Each request puts the server into COPY mode: COPY IN from a simple query, COPY IN from an
    // extended query, and COPY BOTH.
    const Case cases[] = {
        {"simple query", fe::query("COPY t FROM STDIN"), be::copy_in_response(), "G"},
        {"extended query", kCopyStart, be::bind_complete() + be::copy_in_response(2), "2G"},
        {"copy both", fe::query("START_REPLICATION"), be::copy_both_response(), "W"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionHarness h;
        auto copying = h.spawn(read_all(send_raw(h.inner(), c.request)));
        auto behind = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT 1"))));
        h.server().expect(c.request + fe::query("SELECT 1"));
        h.server().send(c.answer);

        // The copying request gets its tags, then Closed as the connection ends.
        auto t = await_future(copying);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->tags, c.tags);
        EXPECT_EQ(t->error, ErrorKind::Closed);
        auto b = await_future(behind);
        ASSERT_TRUE(b);
        // The queued request gets nothing and ends with Closed.
        EXPECT_EQ(b->tags, "");
        EXPECT_EQ(b->error, ErrorKind::Closed);

        auto outcome = h.outcome();
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(outcome->has_value());
        // The task ends with UnexpectedMessage.
        EXPECT_EQ(outcome->error().kind(), ErrorKind::UnexpectedMessage);
        EXPECT_TRUE(h.client().is_closed());
        // After the task ends, later sends are refused with Closed.
        auto later = h.inner().send(RequestMessages::single(Bytes::copy_from(fe::query("SELECT 2"))));
        ASSERT_FALSE(later.has_value());
        EXPECT_EQ(later.error().kind(), ErrorKind::Closed);
    }
}

TEST(ConnectionTest, SimpleQueryOfCopyFromStdinFailsAndClosesTheConnection) {
    ConnectionHarness h;
    auto copying = h.spawn(h.client().simple_query("COPY t FROM STDIN"));
    h.server().expect(fe::query("COPY t FROM STDIN"));
    h.server().send(be::copy_in_response());
    auto result = await_future(copying);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    // simple_query turns the CopyInResponse into an UnexpectedMessage error, and the connection
    // closes as well.
    EXPECT_EQ(result->error().kind(), ErrorKind::UnexpectedMessage);
    auto outcome = h.outcome();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(h.client().is_closed());
}

// --- failures that end the task ---

TEST(ConnectionTest, BadInputFromTheServerEndsTheTask) {
    struct Case {
        const char* name;
        bool with_request;  // whether a request waits for an answer
        std::string bytes;
        bool end_stream;  // the server then ends its sending direction
        ErrorKind kind;
        std::string cause;  // empty: not checked
    };
    // A message header whose length field is below 4, as the case names say.
    const std::string bad_length("D\0\0\0\3", 5);
    const Case cases[] = {
        {"server ends the stream", true, "", true, ErrorKind::Closed, ""},
        {"stream ends inside a message", true, be::row_description({"a"}).substr(0, 9), true, ErrorKind::Io,
         "bytes remaining on stream"},
        {"length below 4", true, bad_length, false, ErrorKind::Io, "invalid message length: header length < 4"},
        {"length below 4 after complete messages", true, be::row_description({"a"}) + be::data_row({"1"}) + bad_length,
         false, ErrorKind::Io, "invalid message length: header length < 4"},
        {"notice fields that do not parse", true, test::message('N', std::string("Mno severity\0\0", 15)), false,
         ErrorKind::Parse, ""},
        {"parameter status not UTF-8", true, be::parameter_status("name", "\xff"), false, ErrorKind::Parse,
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"notification channel not UTF-8", true, be::notification(7, "ch\xc3", "payload"), false, ErrorKind::Parse,
         ""},
        {"notification payload not UTF-8", true, be::notification(7, "ch", "\xe2\x82"), false, ErrorKind::Parse, ""},
        {"parameter status without its NUL", true, test::message('S', std::string("name\0value", 10)), false,
         ErrorKind::Io, ""},
        {"error nobody asked for", false, be::error_response("57P01", "terminating connection"), false,
         ErrorKind::Db, ""},
        {"malformed error nobody asked for", false, test::message('E', std::string("Mtext\0\0", 7)), false,
         ErrorKind::Parse, ""},
        {"ready for query nobody asked for", false, be::ready_for_query(), false, ErrorKind::UnexpectedMessage, ""},
        {"row nobody asked for", false, be::data_row({"1"}), false, ErrorKind::UnexpectedMessage, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionHarness h;
        std::optional<std::future<Transcript>> waiting;
        // With a request waiting, the bad input arrives in the middle of its answer; without one,
        // it is a message nobody asked for.
        if (c.with_request) {
            waiting = h.spawn(read_all(send_raw(h.inner(), fe::query("SELECT 1"))));
            h.server().expect(fe::query("SELECT 1"));
        }
        h.server().send(c.bytes);
        // Ending the sending direction gives the task end of stream.
        if (c.end_stream) h.server().shutdown_write();

        auto outcome = h.outcome();
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(outcome->has_value());
        EXPECT_EQ(outcome->error().kind(), c.kind);
        if (!c.cause.empty()) {
            EXPECT_EQ(outcome_cause(*outcome), c.cause);
        }
        // Every failure also closes the client.
        EXPECT_TRUE(h.client().is_closed());
        if (waiting) {
            auto t = await_future(*waiting);
            ASSERT_TRUE(t);
            EXPECT_EQ(t->error, ErrorKind::Closed);
        }
        // Sends after the failure are refused with Closed.
        auto later = h.inner().send(RequestMessages::single(Bytes::copy_from(fe::query("SELECT 2"))));
        ASSERT_FALSE(later.has_value());
        EXPECT_EQ(later.error().kind(), ErrorKind::Closed);
    }
}

TEST(ConnectionTest, DestroyedBeforeRunningReleasesWaitingRequests) {
    asio::io_context io;
    auto [server, client_fd] = test::FakeServer::socket_pair();
    auto [sender, receiver] = make_request_channel();
    auto ready = ReadyStatusCell::create();
    // A client and a connection sharing one request channel and one ready-status cell, built by
    // hand so the Connection can be destroyed before it runs.
    Client client(std::move(sender), SslMode::Disable, SslNegotiation::Postgres, 0, 0, ready);
    auto connection = std::make_unique<Connection>(
        PgStream(PgStream::UnixSocket(io, asio::local::stream_protocol(), client_fd)), BytesMut(),
        std::deque<BackendMessage>(), ServerParameters(), std::move(receiver), ready);
    auto responses = client.inner()->send(RequestMessages::single(Bytes::copy_from(fe::query("SELECT 1"))));
    ASSERT_TRUE(responses.has_value());
    EXPECT_FALSE(client.is_closed());

    // Destroying the Connection without running it closes the client and ends the waiting request
    // with Closed.
    connection.reset();
    EXPECT_TRUE(client.is_closed());
    std::optional<Transcript> t;
    // Reads the answer on io after the Connection is gone.
    asio::co_spawn(io, read_all(std::move(*responses)), [&](std::exception_ptr, Transcript r) { t = std::move(r); });
    io.run();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->error, ErrorKind::Closed);
}


// --- the real server ---

// Every handle gone: the task sends Terminate, shuts its stream down and
// finishes with success, whatever the stream is, also with an answer still
// on its way when the last handle goes.
TEST(ConnectionCluster, LastHandleGoneEndsTheTaskWithSuccessOverEveryStream) {
    // Needs a running cluster described by env.
    ZUN_REQUIRE_CLUSTER(env);
    struct Case {
        const char* name;
        bool unix_socket;
        SslMode ssl_mode;
        bool answer_outstanding;
    };
    // Every transport is covered: plain TCP, Unix socket and TLS, with and without an answer still
    // on its way when the last handle goes.
    const Case cases[] = {
        {"tcp", false, SslMode::Disable, false},
        {"tcp, answer outstanding", false, SslMode::Disable, true},
        {"unix socket", true, SslMode::Disable, false},
        {"tls", false, SslMode::Require, false},
        {"tls, answer outstanding", false, SslMode::Require, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ConnectRuntime rt;
        Config config;
        if (c.unix_socket)
            config.host = {Host::unix_socket(env.socket_dir)};
        else
            config.add_host(env.host);
        config.port.push_back(env.port);
        config.dbname = env.db;
        config.user = env.user_trust;
        config.ssl_mode = c.ssl_mode;
        auto opened = rt.connect(std::move(config), test::plain_connector());
        ASSERT_TRUE(opened);
        ASSERT_TRUE(*opened) << test::cause_chain(opened->error());
        // finished is copied before the client is moved out, so the task's outcome can be waited
        // for after the last handle goes.
        auto finished = (*opened)->finished;
        std::optional<std::future<Transcript>> reader;
        {
            Client client = std::move((*opened)->client);
            auto first = rt.run(client.simple_query("SELECT 1"));
            ASSERT_TRUE(first && *first);
            if (c.answer_outstanding) {
                // A second query is sent and read while the client is dropped before its answer
                // arrives.
                auto responses = client.inner()->send(
                    RequestMessages::single(Bytes::copy_from(fe::query("SELECT 'late'"))));
                ASSERT_TRUE(responses.has_value());
                reader = rt.spawn(read_all(std::move(*responses)));
            }
            // The test's last handle goes here.
        }
        if (reader) {
            auto t = await_future(*reader);
            ASSERT_TRUE(t);
            // The late answer arrives in full even though its handle is gone.
            EXPECT_EQ(t->tags, "TDCZ");
            EXPECT_EQ(t->values, (std::vector<std::string>{"late"}));
        }
        // Waits up to the watchdog for the task to finish; a task still running fails the test
        // here.
        ASSERT_EQ(finished.wait_for(test::kWatchdog), std::future_status::ready);
        const WireResult<void>* outcome = finished.get();
        ASSERT_NE(outcome, nullptr);
        // The task ends with success on every transport.
        EXPECT_TRUE(outcome->has_value()) << test::cause_chain(outcome->error());
    }
}

}  // namespace
}  // namespace zun::wire
