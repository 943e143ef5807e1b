#pragma once
// One SQL statement with its parameters, run on a pooled connection, ending
// in exactly one QueryOutcome: the rows as received with their description,
// or the affected-row count, or the error. Nothing here touches a Python
// object, so an operation runs as well on a blocked Python thread (block_on,
// interpreter lock released) as inside a task on a runtime worker.
//
// A statement runs one of two ways. Prepared: prepare_statement supplies a
// named statement whose parameter types the server reported, then it is
// bound and executed. One-shot: the unnamed statement is parsed with
// parameter types the driver declares from each value's kind, bound and
// executed in a single exchange, and nothing is counted or cached.
//
// The pooled forms own their inputs and release them when they end; the
// connection goes back to the pool on every path, and whether it is fit for
// reuse is judged at its next checkout. After a failure it goes back only
// once the server's status after the failed request has been recorded
// (settle_failed_checkout), so that this judgement sees the state the
// failure left. The `_on` forms are the statement steps alone, on a
// connection the caller already holds (a pooled checkout or a pinned one);
// they borrow their inputs, which must outlive the returned awaitable.
//
// The cancellable forms arm the operation's CancelCell with a hook for the
// connection right after the checkout, and disarm it before the connection
// goes back: a cancel that comes while the statement runs sends a
// CancelRequest, one that came before it starts keeps it from starting
// ("cancelled"), and one that comes after reaches nothing.

#include "core/runtime/cancel_cell.hpp"
#include "core/values/param_value.hpp"
#include "core/pool/pool.hpp"
#include "core/pool/pooled_client.hpp"
#include "core/outcomes/query_outcome.hpp"
#include "core/statements/stmt_gate.hpp"
#include "wire/channel/client.hpp"
#include "wire/protocol/encode_bind.hpp"
#include "wire/errors/error.hpp"
#include "wire/statements/early_rows.hpp"
#include "wire/types/pg_type.hpp"
#include "wire/statements/row.hpp"
#include "wire/statements/row_stream.hpp"
#include "wire/types/statement.hpp"
#include "wire/connect/tls_connector.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zun::core {

// The type a one-shot statement declares for a parameter of this kind.
// "unknown" lets the server infer the type from the statement, as for an
// untyped literal; the value is then sent as text for the server to parse.
const wire::PgType& declared_param_type(ParamValue::Kind kind) noexcept;

// Each value paired with its declared_param_type, for a one-shot statement;
// the pairs borrow the values.
std::vector<wire::BindArg> declared_args(std::span<const ParamValue> params);

// Pooled operations.

boost::asio::awaitable<QueryOutcome> query_prepared(Pool pool, std::shared_ptr<StmtGate> gate,
                                                    std::size_t prepared_max, std::string sql,
                                                    std::vector<ParamValue> params);
boost::asio::awaitable<QueryOutcome> query_unprepared(Pool pool, std::string sql, std::vector<ParamValue> params);
boost::asio::awaitable<QueryOutcome> execute_prepared(Pool pool, std::shared_ptr<StmtGate> gate,
                                                      std::size_t prepared_max, std::string sql,
                                                      std::vector<ParamValue> params);
boost::asio::awaitable<QueryOutcome> execute_unprepared(Pool pool, std::string sql,
                                                        std::vector<ParamValue> params);

// The query forms take an optional `early`: the rows of a result that comes
// in several batches are offered to it as they arrive (see
// wire/statements/early_rows.hpp), and the outcome holds only those it did
// not take.
boost::asio::awaitable<QueryOutcome> query_prepared_cancellable(Pool pool, std::shared_ptr<StmtGate> gate,
                                                                std::size_t prepared_max, std::string sql,
                                                                std::vector<ParamValue> params,
                                                                wire::TlsConnector tls,
                                                                std::shared_ptr<CancelCell> cell,
                                                                std::shared_ptr<wire::EarlyRows> early = nullptr);
boost::asio::awaitable<QueryOutcome> query_unprepared_cancellable(Pool pool, std::string sql,
                                                                  std::vector<ParamValue> params,
                                                                  wire::TlsConnector tls,
                                                                  std::shared_ptr<CancelCell> cell,
                                                                  std::shared_ptr<wire::EarlyRows> early = nullptr);
boost::asio::awaitable<QueryOutcome> execute_prepared_cancellable(Pool pool, std::shared_ptr<StmtGate> gate,
                                                                  std::size_t prepared_max, std::string sql,
                                                                  std::vector<ParamValue> params,
                                                                  wire::TlsConnector tls,
                                                                  std::shared_ptr<CancelCell> cell);
boost::asio::awaitable<QueryOutcome> execute_unprepared_cancellable(Pool pool, std::string sql,
                                                                    std::vector<ParamValue> params,
                                                                    wire::TlsConnector tls,
                                                                    std::shared_ptr<CancelCell> cell);

// A cancellable pooled statement begun on the calling thread, for a caller
// that must never wait (an event loop's thread): when an idle connection can
// be checked out at once, it is taken here, and the returned awaitable is the
// rest (the cancel hook, the request, the answer, the checkout's release) for
// a task, which then has no pool work of its own. When the runtime's workers
// all look busy, the hook is armed and the request sent here already (a
// request never blocks: it is written at once only while the connection's
// writer is idle, else queued for it), and the task only awaits the answer.
// `in` and `cell` are moved from only then. nullopt when a checkout would have to wait: nothing is
// taken, and the whole operation goes to a task as usual.
struct PooledStatement {
    std::string sql;
    std::vector<ParamValue> params;
    Pool pool;
    std::shared_ptr<StmtGate> gate;
    std::size_t prepared_max = 0;
    wire::TlsConnector tls;
    bool prepared = true;  // through the prepare gate, else one-shot
    // For a query: where its rows may go as they arrive.
    std::shared_ptr<wire::EarlyRows> early;
};
enum class StatementKind : std::uint8_t { Query, Execute };
// Who arms the hook and sends the request: the calling thread when every
// worker looks busy, else the task (ByLoad); the others fix one side.
enum class BegunSender : std::uint8_t { ByLoad, Caller, Task };
struct BegunStatementRest {
    boost::asio::awaitable<QueryOutcome> rest;
    // The connection, when a Caller sender sent the request: the rest then
    // waits for its answer first, which wakes the sleeping worker anyway
    // (Runtime::spawn_behind, with answers_pending()). Null otherwise: when
    // the task sends the request, or when it went out here because the
    // workers looked busy (a worker is awake then, and starts the task at
    // its next look, before the answer comes).
    std::shared_ptr<const wire::ClientInner> sent_on;
};
std::optional<BegunStatementRest> start_statement_now(StatementKind kind, PooledStatement& in,
                                                      std::shared_ptr<CancelCell>& cell,
                                                      BegunSender sender = BegunSender::ByLoad);

// The statement steps on a connection already held. Whatever can be queued
// at the call (the Bind and Execute of a statement the connection's cache
// holds, a one-shot statement) is queued, or written, before they return. The prepared forms go
// through the connection's statement cache (`checkout`'s), so they need the
// checkout itself; the one-shot forms only its client.
//
// A prepared form that must first prepare its statement takes two exchanges,
// and between them the backend waits for its next command: PostgreSQL drops
// a CancelRequest that reaches it then. So when `cell` (the operation's; by
// default the cell of the interruptible blocking call the thread runs, if
// any) was cancelled by the time the prepare is answered, the statement does
// not start and the outcome is "cancelled".
//
// A prepared form whose statement the server refuses as stale (its result
// columns changed under it, or it is gone: see stale_statements.hpp) runs it
// once more when the connection is outside a transaction block after the
// refusal, as the unnamed statement parsed, bound and executed in one
// exchange (which no schema change can come between), with the refused
// statement's parameter types; the text's next use prepares it afresh.
// Inside a block the refusal is the outcome.

boost::asio::awaitable<QueryOutcome> query_prepared_on(const PooledClient& checkout, StmtGate& gate,
                                                       std::size_t prepared_max, std::string_view sql,
                                                       std::span<const ParamValue> params,
                                                       const CancelCell* cell = nullptr,
                                                       wire::EarlyRows* early = nullptr);
boost::asio::awaitable<QueryOutcome> query_unprepared_on(const wire::Client& client, std::string_view sql,
                                                         std::span<const ParamValue> params,
                                                         wire::EarlyRows* early = nullptr);
boost::asio::awaitable<QueryOutcome> execute_prepared_on(const PooledClient& checkout, StmtGate& gate,
                                                         std::size_t prepared_max, std::string_view sql,
                                                         std::span<const ParamValue> params,
                                                         const CancelCell* cell = nullptr);
boost::asio::awaitable<QueryOutcome> execute_unprepared_on(const wire::Client& client, std::string_view sql,
                                                           std::span<const ParamValue> params);

// Reading a one-shot statement's result.

struct RowsAndColumns {
    wire::RowSet rows;
    std::vector<ColumnEntry> columns;
};

// Every row of the stream (those `early` did not take) and the description
// of its statement (empty for a statement without result columns), or the
// first error, with the rows read so far dropped.
boost::asio::awaitable<wire::WireResult<RowsAndColumns>> collect_rows_and_description(
    wire::RowStream stream, wire::EarlyRows* early = nullptr);

// Reads the stream to its end, dropping each row: the CommandComplete count
// when the server sent one, else the number of rows read; or the first error.
boost::asio::awaitable<wire::WireResult<std::uint64_t>> drain_rows_affected(wire::RowStream stream);

// The description of an executed statement's result, from the first row's
// statement when there is a row, else from `statement`.
std::vector<ColumnEntry> statement_description(const wire::RowSet& rows, const wire::Statement& statement);

}  // namespace zun::core
