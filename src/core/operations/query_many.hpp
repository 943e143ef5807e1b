#pragma once
// A list of statements run on one pooled connection as one operation: one
// checkout, each distinct text prepared once, every request queued on the
// connection before the first answer is read, and the rows of every result
// decoded on the runtime side, away from the interpreter lock. Only the first
// failure is reported, as soon as it arrives; the statements queued after a
// failing one still run, each in its own implicit transaction, and their
// answers are discarded. The connection goes back to the pool once they have
// run and the status they left is recorded.
// A statement the server refuses as stale is not run again, since others of
// the batch may have run after it; the connection's cache is emptied, so the
// next use of the text prepares it afresh. A statement whose Bind the server
// refuses for any other reason is forgotten, as on the single statement
// roads.
// A value that the parameter types of a statement taken from the cache
// refuse is found before anything of the batch is queued: that statement is
// forgotten and prepared afresh once, and only a value the fresh statement
// refuses as well fails the batch, with none of its queries sent.

#include "core/runtime/cancel_cell.hpp"
#include "core/values/param_value.hpp"
#include "core/pool/pool.hpp"
#include "core/outcomes/query_outcome.hpp"
#include "core/statements/stmt_gate.hpp"
#include "wire/channel/client.hpp"
#include "wire/errors/error.hpp"
#include "wire/statements/row.hpp"
#include "wire/types/statement.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zun::core {

struct BatchQuery {
    std::string sql;
    std::vector<ParamValue> params;
};

struct QueryBatch {
    std::vector<BatchQuery> queries;
    // Held for the batch's duration and never armed with a hook: a batch is
    // not cancelled at the server. A cancel gives its checkout up (a waker);
    // one that came before the checkout sends nothing ("cancelled").
    std::shared_ptr<CancelCell> cancel_cell;
    Pool pool;
    std::shared_ptr<StmtGate> gate;
    std::size_t prepared_max = 0;
    bool prepared_statements = true;
};

// The statement of one distinct text of a batch. `from_cache`: the
// connection's cache held it before the batch began, so it may have been
// prepared before another session changed a parameter's type.
struct BatchStatement {
    wire::Statement statement;
    bool from_cache = false;
};

// The statement prepared for each distinct text of a batch, keyed by views
// of the batch's own texts.
using StatementTable = std::unordered_map<std::string_view, BatchStatement>;

// The name, OID and modifier of the single column of a batch's result.
inline constexpr std::string_view kBatchColumnName = "result";

// On success, QueryOutcome::Rows with the one column entry ("result", 0, -1)
// and one row per query, in query order, whose single value is a list with
// one element per result row, each the list of that row's column values.
boost::asio::awaitable<QueryOutcome> run_query_many(QueryBatch batch);

// Queues one query's request before returning, and gives an awaitable for
// its rows in server order, or its client error. Prepared (`statement` not
// null): the batch's statement for the text, bound to the parameters.
// One-shot: the unnamed statement with the declared parameter types. The
// awaitable owns what it needs: the arguments may go once this returns.
boost::asio::awaitable<wire::WireResult<std::vector<wire::Row>>> query_many_item(const wire::Client& client,
                                                                                const wire::Statement* statement,
                                                                                const BatchQuery& query);

}  // namespace zun::core
