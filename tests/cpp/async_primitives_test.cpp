/*
 * Exercises the asynchronous primitives: a one-shot channel, an unbounded multi-producer channel,
 * a bounded channel and an async mutex. Each is driven through Asio completion handlers and
 * coroutines on io_contexts. Many tests poll a context with drain after each step, so every effect
 * is observed between handler runs. The threaded tests run contexts on separate threads to check
 * ordering, loss and mutual exclusion under real concurrency. Completion records what each handler
 * received. expired_timer forces a cancellation by winning an awaitable-operator race.
 */
#include "common/async_mutex.hpp"
#include "common/bounded_channel.hpp"
#include "common/error_source.hpp"
#include "common/mpsc_channel.hpp"
#include "common/oneshot.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace zun {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

// Records the completions of one operation with signature
// void(error_code, Xs...), run on `ctx`.
template <class... Xs>
struct Completion {
    // Counting calls lets a test tell a missing completion (0) from a doubled one (2), not just
    // whether it fired.
    int calls = 0;
    error_code ec;
    std::tuple<Xs...> values;
    std::thread::id thread;

    // Binding to ctx's executor delivers the completion through ctx. A test therefore sees it only
    // after draining that context, which is how "not completed inline" gets checked.
    auto handler(asio::io_context& ctx) {
        return asio::bind_executor(ctx, [this](error_code e, Xs... xs) {
            ++calls;
            ec = e;
            // Every call overwrites the stored error and arguments, so after several completions
            // only the last survives. calls is what reveals duplicates.
            values = std::tuple<Xs...>(std::move(xs)...);
            thread = std::this_thread::get_id();
        });
    }
    // Attaches signal's slot, so that signal.emit can cancel the pending operation this handler
    // completes.
    auto handler(asio::io_context& ctx, asio::cancellation_signal& signal) {
        return asio::bind_cancellation_slot(signal.slot(), handler(ctx));
    }
    // First completion argument. It only compiles for a Completion with at least one value type.
    auto& value() { return std::get<0>(values); }
};

// Runs every handler that is ready. A context that ran out of work stops, so
// it is restarted first: later steps of a test post to it again.
void drain(asio::io_context& ctx) {
    // Once a context has run out of work, poll returns at once until restart is called. Tests
    // drain the same context many times between steps.
    ctx.restart();
    ctx.poll();
}

// Used as co_spawn's completion handler, so an exception escaping a test coroutine is rethrown out
// of poll or run and fails the test.
void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// Stands in for a timeout that has already passed: racing it against a wait
// that cannot complete cancels that wait, deterministically.
awaitable<void> expired_timer() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Even with zero delay the wait completes through the executor. The other operand of || has
    // therefore already started and parked when the timer wins and cancels it.
    timer.expires_after(std::chrono::seconds(0));
    co_await timer.async_wait(use_awaitable);
}

// ---------------------------------------------------------------- oneshot

TEST(Oneshot, DeliversTheValueWhetherSentBeforeOrDuringTheWait) {
    // Runs the same checks with the value sent before the receive starts and with the receive
    // parked first.
    for (bool send_first : {true, false}) {
        SCOPED_TRACE(send_first ? "sent first" : "waited first");
        asio::io_context ctx;
        // unique_ptr payload checks that the channel only moves its value and never copies it.
        auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
        Completion<std::optional<std::unique_ptr<int>>> got;
        if (send_first) {
            ASSERT_TRUE(tx.send(std::make_unique<int>(7)));
        }
        rx.receive(got.handler(ctx));
        drain(ctx);
        if (!send_first) {
            ASSERT_EQ(got.calls, 0);
            EXPECT_FALSE(ctx.stopped());  // the parked wait keeps the context busy
            ASSERT_TRUE(tx.send(std::make_unique<int>(7)));
            EXPECT_EQ(got.calls, 0);  // completed on the waiter's executor, not inline
            drain(ctx);
        }
        ASSERT_EQ(got.calls, 1);
        // A delivered value completes with no error code. Only aborted or cancelled waits set one.
        EXPECT_FALSE(got.ec);
        ASSERT_TRUE(got.value() && *got.value());
        EXPECT_EQ(**got.value(), 7);
        EXPECT_TRUE(tx.is_closed());  // spent
        // Once the value is taken, the receiver reports closed rather than empty, because a
        // oneshot carries one value.
        EXPECT_EQ(rx.try_receive().error(), TryReceiveError::closed);
    }
}

TEST(Oneshot, SenderDroppedWithoutSendingEndsTheWait) {
    // Covers a receive already parked when the sender drops and a receive started after the drop.
    for (bool wait_first : {true, false}) {
        SCOPED_TRACE(wait_first ? "waited first" : "dropped first");
        asio::io_context ctx;
        auto [tx, rx] = make_oneshot<int>();
        Completion<std::optional<int>> got;
        if (wait_first) {
            rx.receive(got.handler(ctx));
            drain(ctx);
            ASSERT_EQ(got.calls, 0);
        }
        { auto dropped = std::move(tx); }
        if (!wait_first) rx.receive(got.handler(ctx));
        drain(ctx);
        ASSERT_EQ(got.calls, 1);
        // Sender loss is not an error. It shows as an empty optional with a clear error code,
        // unlike cancellation below.
        EXPECT_FALSE(got.ec);
        EXPECT_FALSE(got.value());
        EXPECT_EQ(rx.try_receive().error(), TryReceiveError::closed);
    }
}

TEST(Oneshot, SenderLearnsThatTheReceiverIsGone) {
    asio::io_context ctx;
    auto [tx, rx] = make_oneshot<std::string>();
    Completion<> before;
    // The closed wait stays pending while the receiver lives, as the zero call count after
    // draining shows.
    tx.closed(before.handler(ctx));
    drain(ctx);
    EXPECT_EQ(before.calls, 0);
    EXPECT_FALSE(tx.is_closed());

    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    std::string value = "kept";
    // A refused send leaves its argument untouched: value still holds "kept" afterwards.
    EXPECT_FALSE(tx.send(std::move(value)));
    EXPECT_EQ(value, "kept");

    Completion<> after;
    // A closed wait started after the receiver is already gone must still complete, rather than
    // hang.
    tx.closed(after.handler(ctx));
    drain(ctx);
    EXPECT_EQ(before.calls, 1);
    EXPECT_FALSE(before.ec);
    EXPECT_EQ(after.calls, 1);
    EXPECT_FALSE(after.ec);
}

TEST(Oneshot, TryReceiveSeesEmptyThenTheValueThenClosed) {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_EQ(rx.try_receive().error(), TryReceiveError::empty);
    ASSERT_TRUE(tx.send(5));
    auto r = rx.try_receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 5);
    EXPECT_EQ(rx.try_receive().error(), TryReceiveError::closed);
}

// Cancellation aborts only the pending wait. The channel stays open, and a value sent later is
// still delivered to a new receive.
TEST(Oneshot, CancelledWaitLeavesTheValueForALaterReceive) {
    asio::io_context ctx;
    auto [tx, rx] = make_oneshot<int>();
    asio::cancellation_signal signal;
    Completion<std::optional<int>> cancelled;
    rx.receive(cancelled.handler(ctx, signal));
    drain(ctx);
    signal.emit(asio::cancellation_type::terminal);
    drain(ctx);
    ASSERT_EQ(cancelled.calls, 1);
    EXPECT_EQ(cancelled.ec, asio::error::operation_aborted);
    EXPECT_FALSE(cancelled.value());

    ASSERT_TRUE(tx.send(9));
    Completion<std::optional<int>> later;
    rx.receive(later.handler(ctx));
    drain(ctx);
    ASSERT_EQ(later.calls, 1);
    EXPECT_EQ(later.value(), 9);
}

// Dropping rx aborts its own pending receive. The sender's closed wait completes with no error,
// since for the sender this is just the other end going.
TEST(Oneshot, DroppingAnEndAbortsItsOwnPendingWait) {
    asio::io_context ctx;
    Completion<std::optional<int>> receive;
    Completion<> closed;
    {
        auto [tx, rx] = make_oneshot<int>();
        rx.receive(receive.handler(ctx));
        tx.closed(closed.handler(ctx));
        drain(ctx);
        ASSERT_EQ(receive.calls + closed.calls, 0);
        { auto dropped = std::move(rx); }  // the receiver's own wait, and the sender learns of it
        drain(ctx);
    }
    EXPECT_EQ(receive.ec, asio::error::operation_aborted);
    EXPECT_EQ(closed.calls, 1);
    EXPECT_FALSE(closed.ec);
}

TEST(Oneshot, WaitStartedAfterItsEndIsDroppedDoesNotHang) {
    asio::io_context ctx;
    Completion<std::optional<int>> got;
    auto [tx, rx] = make_oneshot<int>();
    // With deferred, rx.receive only packages the operation. Nothing starts until it is invoked
    // below, after rx is destroyed.
    auto receive = rx.receive(asio::deferred);  // starts only when invoked
    { auto dropped = std::move(rx); }
    std::move(receive)(got.handler(ctx));
    drain(ctx);
    ASSERT_EQ(got.calls, 1);
    // The late start finds its end already destroyed and completes as aborted instead of parking
    // forever.
    EXPECT_EQ(got.ec, asio::error::operation_aborted);
}

// The receive parks on ctx before any thread runs it. The send then happens on another thread,
// while ctx runs on a third.
TEST(Oneshot, WaiterIsResumedOnItsOwnThreadBySenderOnAnother) {
    asio::io_context ctx;
    auto channel = make_oneshot<int>();
    std::optional<int> got;
    std::thread::id resumed_on;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            got = co_await channel.second.receive();
            resumed_on = std::this_thread::get_id();
        },
        rethrow);
    drain(ctx);  // runs the coroutine up to its wait
    ASSERT_FALSE(got);

    std::thread::id runner_id;
    std::thread runner([&] {
        runner_id = std::this_thread::get_id();
        ctx.run();  // returns only once the parked coroutine has finished
    });
    std::atomic<bool> sent{false};
    // send is called from a thread that is not running ctx. The coroutine still resumes on the
    // runner thread, as resumed_on checks.
    std::thread sender([&] { sent = channel.first.send(42); });
    sender.join();
    runner.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, 42);
    EXPECT_EQ(resumed_on, runner_id);
}

// ----------------------------------------------------------- mpsc channel

TEST(MpscChannel, ItemsArriveInSendOrderAndTheStreamEndsWithTheLastSender) {
    asio::io_context ctx;
    auto channel = make_mpsc_channel<int>();
    auto& rx = channel.second;
    std::vector<int> got;
    // ended flips only when receive yields an empty optional, which marks the end of the stream.
    bool ended = false;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            while (auto item = co_await rx.receive()) got.push_back(*item);
            ended = true;
        },
        rethrow);
    drain(ctx);

    MpscSender<int> tx = std::move(channel.first);
    // Copying yields a second sender. The stream ends only after every copy is gone, as the two
    // drops below check.
    MpscSender<int> tx2 = tx;
    // The first item goes straight to the parked receive. The later two queue until the next drain
    // resumes the coroutine.
    ASSERT_TRUE(tx.send(1));  // handed to the parked receive
    ASSERT_TRUE(tx2.send(2));
    ASSERT_TRUE(tx.send(3));
    drain(ctx);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

    { auto dropped = std::move(tx); }
    drain(ctx);
    EXPECT_FALSE(ended);  // one sender is left
    ASSERT_TRUE(tx2.send(4));
    { auto dropped = std::move(tx2); }
    drain(ctx);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(ended);
}

TEST(MpscChannel, ReceiverCloseRefusesLaterSendsButKeepsWhatIsQueued) {
    auto [tx, rx] = make_mpsc_channel<std::string>();
    EXPECT_EQ(rx.try_receive().error(), TryReceiveError::empty);
    ASSERT_TRUE(tx.send("a"));
    ASSERT_TRUE(tx.send("b"));
    EXPECT_FALSE(tx.is_closed());

    // Closing from the receiver side refuses new sends at once, yet the items already queued can
    // still be taken in order.
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    std::string c = "c";
    EXPECT_FALSE(tx.send(std::move(c)));
    EXPECT_EQ(c, "c");  // a refused item stays with the caller

    EXPECT_EQ(*rx.try_receive(), "a");
    EXPECT_EQ(*rx.try_receive(), "b");
    // Only after the queue is empty does try_receive report closed instead of an item.
    EXPECT_EQ(rx.try_receive().error(), TryReceiveError::closed);
}

TEST(MpscChannel, DroppedReceiverReleasesQueuedItems) {
    auto item = std::make_shared<int>(1);
    auto [tx, rx] = make_mpsc_channel<std::shared_ptr<int>>();
    ASSERT_TRUE(tx.send(std::shared_ptr<int>(item)));
    { auto dropped = std::move(rx); }
    // The only other reference lived in the queued item. A use count of 1 shows that destroying
    // the receiver destroyed it.
    EXPECT_EQ(item.use_count(), 1);
    EXPECT_TRUE(tx.is_closed());
}

TEST(MpscChannel, SuspendedReceiveEndsWhenTheChannelCloses) {
    // Each way of closing is tried against a receive that is already parked. Only destroying the
    // receiver itself counts as aborting that receive.
    enum class How { drop_last_sender, receiver_closes, receiver_dropped };
    const struct {
        How how;
        error_code ec;
    } cases[] = {
        {How::drop_last_sender, {}},
        {How::receiver_closes, {}},
        // The receive belongs to the dropped end: aborted like any pending operation.
        {How::receiver_dropped, asio::error::operation_aborted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.how));
        asio::io_context ctx;
        auto channel = make_mpsc_channel<int>();
        // The ends are held in optionals so a case can destroy one with reset while the other
        // stays usable.
        std::optional<MpscSender<int>> tx(std::move(channel.first));
        std::optional<MpscReceiver<int>> rx(std::move(channel.second));
        Completion<std::optional<int>> got;
        rx->receive(got.handler(ctx));
        drain(ctx);
        ASSERT_EQ(got.calls, 0);
        switch (c.how) {
            case How::drop_last_sender: tx.reset(); break;
            case How::receiver_closes: rx->close(); break;
            case How::receiver_dropped: rx.reset(); break;
        }
        drain(ctx);
        ASSERT_EQ(got.calls, 1);
        EXPECT_EQ(got.ec, c.ec);
        EXPECT_FALSE(got.value());
        // In the drop_last_sender case there is no sender left to check.
        if (tx) {
            EXPECT_TRUE(tx->is_closed());
        }
    }
}

TEST(MpscChannel, ReceiveCancelledByARacingTimerTakesNothing) {
    asio::io_context ctx;
    auto [tx, rx] = make_mpsc_channel<int>();
    auto& receiver = rx;
    std::size_t winner = 99;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            // The timer always wins (index 1), and the losing receive is cancelled.
            auto r = co_await (receiver.receive() || expired_timer());
            winner = r.index();
        },
        rethrow);
    ctx.run();
    EXPECT_EQ(winner, 1u);
    // The item sent afterwards is still waiting for try_receive. The cancelled receive left no
    // waiter behind to swallow it.
    ASSERT_TRUE(tx.send(5));
    EXPECT_EQ(*rx.try_receive(), 5);
}

// Four threads each send 20000 numbered items while one coroutine consumes them on a fourth. The
// test checks per-producer order and an exact total of 80000.
TEST(MpscChannel, ManyProducerThreadsLoseAndDuplicateNothing) {
    constexpr int producers = 4;
    constexpr int per_producer = 20000;
    asio::io_context ctx;
    auto channel = make_mpsc_channel<std::pair<int, int>>();
    auto& rx = channel.second;
    std::vector<int> next(producers, 0);
    bool in_order = true;
    int total = 0;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            for (;;) {
                // Drain what is queued without waiting; wait only when empty.
                std::optional<std::pair<int, int>> item;
                // try_receive takes queued items without suspending. The coroutine parks only when
                // the queue is empty. A closed result leaves item empty and ends the loop.
                if (auto r = rx.try_receive())
                    item = *r;
                else if (r.error() == TryReceiveError::empty)
                    item = co_await rx.receive();
                if (!item) break;
                auto [producer, seq] = *item;
                // Items from different producers interleave, but each producer's sequence numbers
                // must arrive consecutively from 0.
                if (seq != next[producer]) in_order = false;
                next[producer] = seq + 1;
                ++total;
            }
        },
        rethrow);
    std::thread consumer([&] { ctx.run(); });

    std::atomic<bool> refused{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // Each thread gets its own copy of the sender. Once the original below is dropped, the
        // stream ends when the last producer thread finishes and its copy is destroyed.
        threads.emplace_back([tx = channel.first, p, &refused] {
            for (int i = 0; i < per_producer; ++i)
                if (!tx.send({p, i})) refused = true;
        });
    }
    { auto dropped = std::move(channel.first); }
    for (auto& t : threads) t.join();
    consumer.join();

    EXPECT_FALSE(refused);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(total, producers * per_producer);
    for (int p = 0; p < producers; ++p) EXPECT_EQ(next[p], per_producer) << p;
}

// -------------------------------------------------------- bounded channel

TEST(BoundedChannel, SendBeyondCapacityWaitsUntilTheReceiverTakesOne) {
    // For each capacity the coroutine sends capacity + 1 items. The first capacity sends complete
    // and the last one parks.
    for (int capacity : {1, 2, 3}) {  // 2 is the response channel's
        SCOPED_TRACE(capacity);
        asio::io_context ctx;
        auto channel = make_bounded_channel<int>(capacity);
        auto& rx = channel.second;
        int sent = 0;
        asio::co_spawn(
            ctx,
            [&]() -> awaitable<void> {
                for (int i = 1; i <= capacity + 1; ++i) {
                    EXPECT_TRUE(co_await channel.first.send(i));
                    ++sent;
                }
            },
            rethrow);
        drain(ctx);
        EXPECT_EQ(sent, capacity);
        // Taking one item frees a slot. The next drain lets the parked send finish, so sent
        // reaches capacity + 1.
        EXPECT_EQ(*rx.try_receive(), 1);
        drain(ctx);
        EXPECT_EQ(sent, capacity + 1);
        for (int i = 2; i <= capacity + 1; ++i) EXPECT_EQ(*rx.try_receive(), i);
        EXPECT_EQ(rx.try_receive().error(), TryReceiveError::empty);
        { auto dropped = std::move(channel.first); }
        // With the queue empty and the only sender gone, the receiver now reports closed.
        EXPECT_EQ(rx.try_receive().error(), TryReceiveError::closed);
    }
}

TEST(BoundedChannel, FullSenderKeepsItsItemAndLearnsOfRoomOrOfTheReceiverGoing) {
    for (bool drop_receiver : {false, true}) {
        SCOPED_TRACE(drop_receiver ? "receiver dropped" : "receiver took one");
        asio::io_context ctx;
        auto channel = make_bounded_channel<std::string>(2);
        auto& tx = channel.first;
        std::optional<BoundedReceiver<std::string>> rx(std::move(channel.second));
        ASSERT_TRUE(tx.try_send("a"));
        ASSERT_TRUE(tx.try_send("b"));
        std::string item = "c";
        // try_send on a full channel fails as full and hands the item back unmoved, so item still
        // holds "c".
        EXPECT_EQ(tx.try_send(std::move(item)).error(), TrySendError::full);
        EXPECT_EQ(item, "c");

        Completion<bool> ready;
        // wait_ready parks until room appears or the receiver goes. Its bool is true for room and
        // false for a vanished receiver.
        tx.wait_ready(ready.handler(ctx));
        drain(ctx);
        EXPECT_EQ(ready.calls, 0);
        if (drop_receiver)
            rx.reset();
        else
            EXPECT_EQ(*rx->try_receive(), "a");
        drain(ctx);
        ASSERT_EQ(ready.calls, 1);
        EXPECT_FALSE(ready.ec);
        EXPECT_EQ(ready.value(), !drop_receiver);

        // The item kept from the failed try_send is offered again. It fits after one was taken,
        // and comes back as closed after the drop.
        auto again = tx.try_send(std::move(item));
        if (drop_receiver) {
            EXPECT_EQ(again.error(), TrySendError::closed);
            EXPECT_EQ(item, "c");
            EXPECT_TRUE(tx.is_closed());
        } else {
            EXPECT_TRUE(again);
            EXPECT_EQ(*rx->try_receive(), "b");
            EXPECT_EQ(*rx->try_receive(), "c");
        }
    }
}

// A send parked on a full channel either is cancelled or sees the receiver destroyed. In both
// cases it completes false and never queues its item.
TEST(BoundedChannel, ParkedSendEndsWithoutQueueingWhenReceiverGoesOrItIsCancelled) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "receiver dropped");
        asio::io_context ctx;
        auto channel = make_bounded_channel<int>(1);
        auto& tx = channel.first;
        std::optional<BoundedReceiver<int>> rx(std::move(channel.second));
        ASSERT_TRUE(tx.try_send(1));
        asio::cancellation_signal signal;
        Completion<bool> send;
        tx.send(2, send.handler(ctx, signal));
        drain(ctx);
        ASSERT_EQ(send.calls, 0);
        if (cancel)
            signal.emit(asio::cancellation_type::terminal);
        else
            rx.reset();
        drain(ctx);
        ASSERT_EQ(send.calls, 1);
        EXPECT_EQ(send.ec, cancel ? error_code(asio::error::operation_aborted) : error_code());
        // false in both cases. They differ only in the error code: aborted for cancellation, none
        // when the receiver went.
        EXPECT_FALSE(send.value());
        if (cancel) {
            EXPECT_EQ(*rx->try_receive(), 1);
            EXPECT_EQ(rx->try_receive().error(), TryReceiveError::empty);  // 2 never went in
            // The capacity-1 slot freed by taking 1 accepts a new item, so the cancelled send left
            // nothing occupying the queue.
            EXPECT_TRUE(tx.try_send(3));  // and left no phantom in the queue
        } else {
            EXPECT_TRUE(tx.is_closed());
        }
    }
}

TEST(BoundedChannel, DroppingTheSenderEndsTheStreamAfterQueuedItems) {
    // Combines a receiver already parked or an item already queued with a plain drop of the sender
    // or an explicit close carrying a cause.
    for (bool receiver_waits : {true, false}) {
        for (bool with_cause : {false, true}) {
            SCOPED_TRACE(receiver_waits ? "receiver waiting" : "item queued");
            SCOPED_TRACE(with_cause ? "closed with a cause" : "dropped");
            asio::io_context ctx;
            auto channel = make_bounded_channel<int>(2);
            auto& rx = channel.second;
            std::vector<std::optional<int>> got;
            asio::co_spawn(
                ctx,
                [&]() -> awaitable<void> {
                    for (;;) {
                        got.push_back(co_await rx.receive());
                        if (!got.back()) break;
                    }
                },
                rethrow);
            if (receiver_waits) {
                drain(ctx);
            } else {
                ASSERT_TRUE(channel.first.try_send(1));
            }
            const auto cause = std::make_shared<const MessageError>("reset by peer");
            if (with_cause) {
                // close_with ends the stream just as dropping the sender does, but also records
                // the cause for the receiver to read.
                channel.first.close_with(cause);
                // The end is the end: the sender can send nothing more.
                EXPECT_EQ(channel.first.try_send(2).error(), TrySendError::closed);
            } else {
                auto dropped = std::move(channel.first);
            }
            // run returns once the coroutine has drained the queue and seen the end marker, since
            // nothing else is pending.
            ctx.run();
            const std::vector<std::optional<int>> expected =
                receiver_waits ? std::vector<std::optional<int>>{std::nullopt}
                               : std::vector<std::optional<int>>{1, std::nullopt};
            EXPECT_EQ(got, expected);
            // The receiver gets the very object passed to close_with, compared by address. A plain
            // drop records no cause.
            EXPECT_EQ(rx.close_cause().get(), with_cause ? cause.get() : nullptr);
        }
    }
}

// 5000 items cross a capacity-2 channel between two threads, with either a parking send or the
// try_send/wait_ready loop. Both must deliver 0..4999 in order.
TEST(BoundedChannel, ProducerAndConsumerOnDifferentThreadsKeepOrderThroughBackpressure) {
    constexpr int count = 5000;
    for (bool poll_style : {false, true}) {
        SCOPED_TRACE(poll_style ? "try_send + wait_ready" : "send");
        asio::io_context producer_ctx;
        asio::io_context consumer_ctx;
        auto channel = make_bounded_channel<int>(2);
        std::vector<int> got;
        std::atomic<bool> failed{false};
        auto note_failure = [&failed](std::exception_ptr e) {
            if (e) failed = true;
        };
        asio::co_spawn(
            producer_ctx,
            [&, poll_style]() -> awaitable<void> {
                // Moving the sender into the coroutine destroys it when the producer finishes.
                // That ends the consumer's receive loop and lets its context run out of work.
                BoundedSender<int> tx = std::move(channel.first);
                for (int i = 0; i < count;) {
                    if (!poll_style) {
                        if (!co_await tx.send(i++)) co_return;
                        continue;
                    }
                    // The connection task's way: never park an item, only wait for room.
                    int item = i;
                    auto r = tx.try_send(std::move(item));
                    if (r) {
                        ++i;
                    } else if (r.error() == TrySendError::closed || !co_await tx.wait_ready()) {
                        co_return;
                    }
                }
            },
            note_failure);
        asio::co_spawn(
            consumer_ctx,
            [&]() -> awaitable<void> {
                while (auto item = co_await channel.second.receive()) got.push_back(*item);
            },
            note_failure);
        std::thread producer([&] { producer_ctx.run(); });
        std::thread consumer([&] { consumer_ctx.run(); });
        producer.join();
        consumer.join();

        EXPECT_FALSE(failed);
        std::vector<int> expected(count);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(got, expected);
    }
}

// ------------------------------------------------------------ async mutex

TEST(AsyncMutex, WaitersAcquireInArrivalOrder) {
    asio::io_context ctx;
    AsyncMutex m;
    // try_lock returns an optional guard, empty when the mutex is already held.
    auto first = m.try_lock();
    ASSERT_TRUE(first);
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(
            ctx,
            [&m, &order, i]() -> awaitable<void> {
                // All five coroutines park here, because the mutex is already held by first.
                auto guard = co_await m.lock();
                order.push_back(i);
                // Hold the lock across a suspension.
                co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
            },
            rethrow);
    }
    drain(ctx);
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(m.try_lock());
    // Resetting the optional destroys the guard, which unlocks.
    first.reset();
    // Handed straight to the oldest waiter, whose completion has not run yet.
    EXPECT_FALSE(m.try_lock());
    ctx.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // After every coroutine has run and released its guard, the mutex is free again.
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTheLockGoesToTheNext) {
    asio::io_context ctx;
    AsyncMutex m;
    auto held = m.try_lock();
    asio::cancellation_signal signal;
    Completion<AsyncMutexGuard> a, b, c;
    m.lock(a.handler(ctx));
    // Only b is cancellable, to show that removing a waiter from the middle leaves a and c queued
    // in order.
    m.lock(b.handler(ctx, signal));
    m.lock(c.handler(ctx));
    drain(ctx);
    signal.emit(asio::cancellation_type::terminal);
    drain(ctx);
    ASSERT_EQ(b.calls, 1);
    EXPECT_EQ(b.ec, asio::error::operation_aborted);
    EXPECT_FALSE(b.value());
    EXPECT_EQ(a.calls + c.calls, 0);

    held.reset();
    drain(ctx);
    ASSERT_EQ(a.calls, 1);
    EXPECT_TRUE(a.value());
    EXPECT_EQ(c.calls, 0);
    // Unlocking a's guard hands the lock to c, skipping the cancelled b.
    a.value().unlock();
    drain(ctx);
    ASSERT_EQ(c.calls, 1);
    EXPECT_TRUE(c.value());
    EXPECT_FALSE(m.try_lock());
    // Assigning an empty guard releases the held one. After that try_lock succeeds again.
    c.value() = AsyncMutexGuard();
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, LockThatLosesARaceToATimerIsNotKept) {
    asio::io_context ctx;
    AsyncMutex m;
    auto held = m.try_lock();
    std::size_t winner = 99;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            // The timer wins, so the lock wait is cancelled while the mutex is still held.
            auto r = co_await (m.lock() || expired_timer());
            winner = r.index();
        },
        rethrow);
    ctx.run();
    EXPECT_EQ(winner, 1u);
    held.reset();
    // The cancelled waiter was never given the lock, so releasing held leaves the mutex free.
    EXPECT_TRUE(m.try_lock());
}

// The lock is handed to a waiter whose completion sits in a context that is destroyed before
// running it. The mutex must then move on to the next waiter.
TEST(AsyncMutex, LockHandedToAWaiterThatNeverRunsIsPassedOn) {
    AsyncMutex m;
    asio::io_context ctx;
    Completion<AsyncMutexGuard> lost, next;
    auto held = m.try_lock();
    {
        asio::io_context doomed;
        m.lock(lost.handler(doomed));
        m.lock(next.handler(ctx));
        held.reset();  // the lock now belongs to `lost`, whose completion waits in `doomed`
        EXPECT_FALSE(m.try_lock());
    }  // destroyed with that completion unrun
    EXPECT_EQ(lost.calls, 0);
    // Destroying doomed discarded lost's completion unrun. The lock has passed to next, which
    // completes on ctx.
    drain(ctx);
    ASSERT_EQ(next.calls, 1);
    EXPECT_TRUE(next.value());
}

TEST(AsyncMutex, GuardMovesOwnershipAndUnlocksOnce) {
    AsyncMutex m;
    // A default-constructed guard holds nothing and tests false.
    EXPECT_FALSE(AsyncMutexGuard());
    AsyncMutexGuard g = *m.try_lock();
    AsyncMutexGuard moved(std::move(g));
    EXPECT_FALSE(g);
    EXPECT_TRUE(moved);
    // The moved-to guard still holds the mutex. The moved-from guard is empty.
    EXPECT_FALSE(m.try_lock());
    g = std::move(moved);
    EXPECT_FALSE(m.try_lock());
    g.unlock();
    EXPECT_FALSE(g);
    g.unlock();  // a second unlock of an empty guard does nothing
    auto again = m.try_lock();
    ASSERT_TRUE(again);
    *again = AsyncMutexGuard();  // assigning over a held guard unlocks it
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, DestroyingTheMutexAbortsQueuedWaiters) {
    asio::io_context ctx;
    Completion<AsyncMutexGuard> waiter;
    std::optional<AsyncMutexGuard> held;
    {
        AsyncMutex m;
        held = m.try_lock();
        m.lock(waiter.handler(ctx));
        drain(ctx);
        ASSERT_EQ(waiter.calls, 0);
    }
    // Destroying the mutex completed the queued waiter as aborted. The guard taken by try_lock is
    // released only afterwards.
    drain(ctx);
    ASSERT_EQ(waiter.calls, 1);
    EXPECT_EQ(waiter.ec, asio::error::operation_aborted);
    held.reset();  // a guard may outlive its mutex
}

// Eight coroutines on two threads each take the lock 300 times. Each does a read, a suspension and
// a write of a shared counter; any overlap or lost update would show.
TEST(AsyncMutex, ExcludesAcrossThreadsAndContexts) {
    constexpr int per_context = 4;
    constexpr int rounds = 300;
    AsyncMutex m;
    asio::io_context a, b;
    int counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false}, failed{false};
    auto worker = [&]() -> awaitable<void> {
        for (int i = 0; i < rounds; ++i) {
            auto guard = co_await m.lock();
            // inside counts holders. Seeing a non-zero value on entry means two coroutines held
            // the lock at once.
            if (inside.fetch_add(1) != 0) overlap = true;
            int seen = counter;
            // Suspending between reading and writing counter gives another holder a chance to
            // interleave if exclusion failed, which would lose an increment.
            co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
            counter = seen + 1;
            inside.fetch_sub(1);
        }
    };
    for (asio::io_context* ctx : {&a, &b})
        for (int k = 0; k < per_context; ++k)
            asio::co_spawn(*ctx, worker, [&failed](std::exception_ptr e) {
                if (e) failed = true;
            });
    std::thread ta([&] { a.run(); });
    std::thread tb([&] { b.run(); });
    ta.join();
    tb.join();
    EXPECT_FALSE(failed);
    EXPECT_FALSE(overlap);
    // Every round adds exactly one: 2 contexts × 4 workers × 300 rounds = 2400.
    EXPECT_EQ(counter, 2 * per_context * rounds);
}

}  // namespace
}  // namespace zun
