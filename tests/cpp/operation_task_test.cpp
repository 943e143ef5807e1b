// The frame of an operation task (run_into_slot), its ResultSlot, and the
// parsing of the server's version number.

#include "core/operations/result_slot.hpp"
#include "core/operations/run_into_slot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/operations/server_version.hpp"

#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zun::core {
namespace {

using boost::asio::awaitable;

// Completes at once with a row count, for tests that need a successful operation.
awaitable<QueryOutcome> rows_affected(std::uint64_t n) { co_return QueryOutcome::RowsAffected{n}; }

// Throws a different payload kind per argument: a std::exception, a std::string, a C string and an
// int with no text. The cases below check the message built from each one.
awaitable<QueryOutcome> failing_with(int which) {
    if (which == 0) throw std::runtime_error("bad state");
    if (which == 1) throw std::string("owned text");
    if (which == 2) throw "static text";
    throw 42;
    // Never reached; its presence makes this a coroutine, so each throw happens when the body runs
    // inside the frame rather than at the call.
    co_return QueryOutcome::Nothing{};
}

// Runs the frame to its end on this thread; the outcome left in the slot and
// whether the notifier ran.
std::pair<ResultSlot::Content, bool> run(awaitable<QueryOutcome> op) {
    // A one-thread runtime whose block_on drives the frame to completion before the slot is read.
    Runtime rt(1);
    auto slot = std::make_shared<ResultSlot>();
    bool notified = false;
    // The notifier captures notified by reference, which works because block_on returns only after
    // the frame has finished.
    rt.block_on(run_into_slot(std::move(op), slot, [&notified] { notified = true; }));
    return {slot->take(), notified};
}

TEST(RunIntoSlot, AFrameDestroyedUnrunReportsTheOperationDropped) {
    // A task that could not be started is destroyed with its body never run;
    // whoever waits on the slot must still learn of it.
    auto slot = std::make_shared<ResultSlot>();
    int notified = 0;
    {
        // The frame is created but never awaited; leaving the scope destroys it, and that
        // destruction alone must store Dropped and call the notifier exactly once.
        auto frame = run_into_slot(rows_affected(1), slot, [&notified] { ++notified; });
        EXPECT_EQ(notified, 0);
    }
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(std::holds_alternative<ResultSlot::Dropped>(slot->take()));
}

TEST(RunIntoSlot, StoresTheOutcomeThenNotifies) {
    auto [content, notified] = run(rows_affected(3));
    EXPECT_TRUE(notified);
    const auto* outcome = std::get_if<QueryOutcome>(&content);
    ASSERT_NE(outcome, nullptr);
    ASSERT_NE(outcome->get_if<QueryOutcome::RowsAffected>(), nullptr);
    EXPECT_EQ(outcome->get_if<QueryOutcome::RowsAffected>()->count, 3u);
}

// Whatever the payload, the slot receives an Error outcome of kind Connection instead of the
// exception leaving block_on, and the notifier still runs.
TEST(RunIntoSlot, AnEscapedFailureBecomesAConnectionError) {
    const std::pair<int, std::string_view> cases[] = {
        {0, "driver task panicked: bad state"},
        {1, "driver task panicked: owned text"},
        {2, "driver task panicked: static text"},
        {3, "driver task panicked: non-string panic payload"},
    };
    for (const auto& [which, text] : cases) {
        auto [content, notified] = run(failing_with(which));
        EXPECT_TRUE(notified);
        auto* outcome = std::get_if<QueryOutcome>(&content);
        ASSERT_NE(outcome, nullptr);
        const auto* error = outcome->get_if<QueryOutcome::Error>();
        ASSERT_NE(error, nullptr) << which;
        EXPECT_EQ(error->error.message, text);
        EXPECT_EQ(error->error.kind, DriverErrorKind::Connection);
    }
}

TEST(ResultSlot, TakeLeavesItEmpty) {
    // take hands over the content and resets the slot to Empty; a second store overwrites the
    // first.
    ResultSlot slot;
    EXPECT_TRUE(std::holds_alternative<ResultSlot::Empty>(slot.take()));
    slot.store(ResultSlot::Dropped{});
    slot.store(QueryOutcome::Nothing{});  // replaces what was there
    EXPECT_TRUE(std::holds_alternative<QueryOutcome>(slot.take()));
    EXPECT_TRUE(std::holds_alternative<ResultSlot::Empty>(slot.take()));
}

// add_early sets first only for the first piece since the slot was last taken. take(early) moves
// queued pieces out whether or not an outcome has been stored, and returns Empty when none has.
TEST(ResultSlot, EarlyRowsComeWithTheOutcomeInOrder) {
    const wire::Statement statement = wire::Statement::unnamed({}, {});
    ResultSlot slot;
    std::vector<wire::RowSet> early;
    bool first = false;
    for (const bool expect_first : {true, false}) {
        wire::RowSet piece(statement);
        ASSERT_TRUE(slot.add_early(piece, first));
        EXPECT_EQ(first, expect_first);
    }
    EXPECT_TRUE(std::holds_alternative<ResultSlot::Empty>(slot.take(early)));
    EXPECT_EQ(early.size(), 2u);
    // Taken: the next piece is the first again, and comes with the outcome.
    wire::RowSet piece(statement);
    ASSERT_TRUE(slot.add_early(piece, first));
    EXPECT_TRUE(first);
    slot.store(QueryOutcome::Nothing{});
    early.clear();
    EXPECT_TRUE(std::holds_alternative<QueryOutcome>(slot.take(early)));
    EXPECT_EQ(early.size(), 1u);
    early.clear();
    EXPECT_TRUE(std::holds_alternative<ResultSlot::Empty>(slot.take(early)));
    EXPECT_TRUE(early.empty());
}

// Accepts an optional sign and decimal digits only, leading zeros included. Surrounding
// whitespace, a fraction, a lone or doubled sign, or a value beyond int64 give nullopt.
TEST(ServerVersion, ParsesSignedDecimalsOnly) {
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"160001", 160001},
        {"+160001", 160001},
        {"-5", -5},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"16.1", std::nullopt},
        {" 160001", std::nullopt},
        {"160001 ", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version_number(text), expected) << text;
}

}  // namespace
}  // namespace zun::core
