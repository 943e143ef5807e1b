#pragma once
// Statements on a pinned connection: the statement steps of the pooled
// operations (query.hpp's `_on` forms), run on the slot's checkout instead of
// a checkout of their own. Each locks the slot for its whole exchange and
// lets go once its outcome is complete, before the outcome is handed over; a
// finished pin gives the finished error with nothing sent. The checkout
// stays in the slot whatever happens.

#include "core/values/param_value.hpp"
#include "core/outcomes/query_outcome.hpp"
#include "core/sessions/session_slot.hpp"
#include "core/statements/stmt_gate.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zun::core {

// What a statement on the pin needs besides its text and parameters.
struct PinnedStatementContext {
    SessionSlotPtr slot;
    std::shared_ptr<StmtGate> gate;
    std::size_t prepared_max = 0;
    bool prepared_statements = true;
};

// WireRows or the error. The borrowed text and values must outlive the
// returned awaitable.
boost::asio::awaitable<QueryOutcome> pinned_query(PinnedStatementContext context, std::string_view sql,
                                                  std::span<const ParamValue> params);
// RowsAffected or the error.
boost::asio::awaitable<QueryOutcome> pinned_execute(PinnedStatementContext context, std::string_view sql,
                                                    std::span<const ParamValue> params);

// The owning forms, for a task that outlives its caller.
boost::asio::awaitable<QueryOutcome> pinned_query_owned(PinnedStatementContext context, std::string sql,
                                                        std::vector<ParamValue> params);
boost::asio::awaitable<QueryOutcome> pinned_execute_owned(PinnedStatementContext context, std::string sql,
                                                          std::vector<ParamValue> params);

// Several statements in one simple-query text; their rows are dropped.
// Nothing or the error.
boost::asio::awaitable<QueryOutcome> pinned_batch_execute(SessionSlotPtr slot, std::string sql);

// One simple-query command whose replies are dropped (the savepoint
// commands): Nothing or the error.
boost::asio::awaitable<QueryOutcome> exec_on_pinned(SessionSlotPtr slot, std::string command);

// The same on a pin whose lock the caller holds (and keeps until the
// returned awaitable is over, as it keeps `command`).
boost::asio::awaitable<QueryOutcome> exec_on_locked_pin(SessionSlot& slot, std::string_view command);

}  // namespace zun::core
