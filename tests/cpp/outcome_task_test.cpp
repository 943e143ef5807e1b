// The detached operation tasks behind the awaitable methods: one outcome,
// delivered through the one-shot channel, or none when the operation fails.

#include "core/operations/outcome_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <stdexcept>

namespace zun::core {
namespace {

namespace asio = boost::asio;

asio::awaitable<QueryOutcome> counted(std::uint64_t n) { co_return QueryOutcome::RowsAffected{n}; }

asio::awaitable<QueryOutcome> failing() {
    throw std::runtime_error("escaped");
    co_return QueryOutcome::Nothing{};
}

asio::awaitable<std::optional<QueryOutcome>> receive(OutcomeReceiver receiver) {
    co_return co_await receiver.receive(asio::use_awaitable);
}

TEST(OutcomeTaskTest, DeliversTheOneOutcome) {
    Runtime runtime(1);
    auto outcome = runtime.block_on(receive(spawn_outcome_task(runtime, counted(7))));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_NE(outcome->get_if<QueryOutcome::RowsAffected>(), nullptr);
    EXPECT_EQ(outcome->get_if<QueryOutcome::RowsAffected>()->count, 7u);
}

TEST(OutcomeTaskTest, AFailureThatEscapesLeavesTheReceiverEmpty) {
    Runtime runtime(1);
    auto outcome = runtime.block_on(receive(spawn_outcome_task(runtime, failing())));
    EXPECT_FALSE(outcome.has_value());
}

}  // namespace
}  // namespace zun::core
