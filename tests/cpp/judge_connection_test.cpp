/*
 * Tests judge_connection, which receives the client and an already formed outcome and returns the
 * outcome. When the error shows the byte stream can no longer be trusted, it marks the error with
 * stream_untrusted and closes the client. Server errors, a closed connection and unreadable
 * columns leave the client as it was.
 */
#include "core/outcomes/query_outcome.hpp"

#include "support/connection_harness.hpp"
#include "wire/errors/io_error.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

using wire::Error;
using wire::IoError;

// A failure whose stream broke the protocol leaves the connection unusable;
// any other failure, a server error included, leaves it as it was.
TEST(JudgeConnection, OnlyABrokenStreamRetiresTheConnection) {
    // Only the parse error and the unexpected-message error are expected to retire the connection.
    const struct {
        const char* name;
        std::function<Error()> make;
        bool retired;
    } cases[] = {
        {"malformed message", [] { return Error::parse(IoError::invalid_data("DataRow cut short")); }, true},
        {"unexpected message", [] { return Error::unexpected_message(); }, true},
        {"server error", [] { return Error::db(test::be::error_fields("ERROR", "22012", "division by zero")); },
         false},
        {"closed connection", [] { return Error::closed(); }, false},
        {"column that cannot be read", [] { return Error::from_sql(make_message_error("bad utf-8"), 0); }, false},
    };
    // A fresh harness per case, so a close in one case cannot leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ConnectionHarness harness;
        ASSERT_FALSE(harness.client().is_closed());
        QueryOutcome outcome = judge_connection(harness.client(), client_error_outcome(c.make()));
        ASSERT_TRUE(outcome.is_error());
        // The flag on the error and the client's closed state must agree in every case.
        EXPECT_EQ(outcome.get_if<QueryOutcome::Error>()->error.stream_untrusted, c.retired);
        EXPECT_EQ(harness.client().is_closed(), c.retired);
    }
}

// A non-error outcome passes through unchanged and the client stays open.
TEST(JudgeConnection, ASuccessLeavesTheConnectionAlone) {
    test::ConnectionHarness harness;
    QueryOutcome outcome = judge_connection(harness.client(), QueryOutcome(QueryOutcome::RowsAffected{3}));
    EXPECT_FALSE(harness.client().is_closed());
    ASSERT_NE(outcome.get_if<QueryOutcome::RowsAffected>(), nullptr);
}

}  // namespace
}  // namespace zun::core
