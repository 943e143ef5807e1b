#include "core/operations/query.hpp"

#include "common/settled_value.hpp"
#include "core/operations/stale_statements.hpp"
#include "core/pool/settle_failed_checkout.hpp"
#include "core/runtime/block_interrupt.hpp"
#include "core/runtime/runtime.hpp"
#include "core/statements/prepare_statement.hpp"
#include "wire/errors/statement_refusal.hpp"
#include "wire/protocol/encode_bind.hpp"
#include "wire/statements/prepare.hpp"
#include "wire/statements/query.hpp"

#include <array>
#include <optional>
#include <utility>

namespace zun::core {

namespace asio = boost::asio;

namespace {

using Kind = ParamValue::Kind;

constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::NullArray) + 1;

// The OID each kind is declared with in a one-shot Parse; 705 is "unknown".
constexpr std::uint32_t declared_oid(Kind kind) noexcept {
    switch (kind) {
        case Kind::Null: return 705;
        case Kind::Bool: return 16;
        case Kind::Int: return 20;
        case Kind::Float: return 701;
        case Kind::Text: return 705;
        case Kind::Bytes: return 17;
        case Kind::Json: return 3802;
        case Kind::Timestamp: return 1184;
        case Kind::NaiveTimestamp: return 1114;
        case Kind::Date: return 1082;
        case Kind::Uuid: return 2950;
        case Kind::Numeric: return 1700;
        case Kind::Int8Array: return 1016;
        case Kind::FloatArray: return 1022;
        // A list of texts may stand for an array of any element type; the
        // server picks the one the statement needs.
        case Kind::TextArray: return 705;
        case Kind::BoolArray: return 1000;
        case Kind::UuidArray: return 2951;
        case Kind::TimestampTzArray: return 1185;
        case Kind::DateArray: return 1182;
        case Kind::JsonArray: return 3807;
        case Kind::NumericArray: return 1231;
        case Kind::BytesArray: return 1001;
        case Kind::ArrayLiteral: return 705;
        case Kind::NullArray: return 705;
    }
    return 705;
}

// Built once: a BindArg refers to its type, so the descriptors need a home
// that outlives every request. No function-local static: the first one-shot
// statement may be encoded on a runtime worker, or by a blocking caller
// without the interpreter lock, just as another thread forks.
constinit SettledValue<std::array<wire::PgType, kKindCount>> g_declared_types;

const std::array<wire::PgType, kKindCount>& declared_types() noexcept {
    return g_declared_types.get([] {
        auto make = [](std::size_t i) { return *wire::PgType::from_oid(declared_oid(static_cast<Kind>(i))); };
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<wire::PgType, kKindCount>{make(I)...};
        }(std::make_index_sequence<kKindCount>());
    });
}

// prepare_statement on the checkout's connection, split so that a statement
// the cache holds costs no wait: statement_for settles what it can at once,
// prepare_rest does the rest.
StatementRoute statement_for(const PooledClient& checkout, StmtGate& gate, std::size_t prepared_max,
                             std::string_view sql) {
    return route_statement(gate, prepared_max, checkout.stmt_cache(), sql);
}

asio::awaitable<wire::WireResult<wire::Statement>> prepare_rest(const PooledClient& checkout, bool via_cache,
                                                                std::size_t prepared_max, std::string_view sql) {
    const wire::Client& client = checkout.client();
    return finish_statement(via_cache, prepared_max, checkout.stmt_cache(), sql,
                            [&client, sql] { return wire::prepare_typed(client, sql, {}); });
}

// Asked between two exchanges of one operation (after a prepare, before a
// statement runs again): a cancel that came during the first may have
// reached the backend once it was idle again, where the server drops it.
// Without a cell of its own the operation answers to the interruptible
// blocking call this thread runs, if any, on pooled and pinned connections
// alike.
bool operation_cancelled(const CancelCell* cell) {
    if (cell == nullptr) cell = interrupt_cancel_cell();
    return cell != nullptr && cell->is_cancelled();
}

// Clears the cell however the operation ends, before the checkout declared
// ahead of it goes back to the pool. A cancel that took the hook has sent, or
// is about to send, a CancelRequest naming this connection's backend; it may
// land after the statement ended, on whatever the connection runs next, so
// such a connection never serves anyone else: it is discarded instead.
class ArmedHook {
public:
    ArmedHook(CancelCell& cell, PooledClient& checkout) noexcept : cell_(cell), checkout_(checkout) {}
    ArmedHook(const ArmedHook&) = delete;
    ArmedHook& operator=(const ArmedHook&) = delete;
    ~ArmedHook() {
        clear_cancel_hook(cell_);
        // The hook was installed by this operation and only a cancel takes it
        // out otherwise, so a cancelled cell means the hook was fired.
        if (cell_.is_cancelled()) checkout_.discard();
    }

private:
    CancelCell& cell_;
    PooledClient& checkout_;
};

// Arms `cell` for the checkout's connection into `armed`; false, with
// nothing armed, when the cell was cancelled already (then nothing may be
// sent). A cancel that fires the hook also gives the checkout up, so that a
// closed pool does not wait for its answer past the close's bound.
bool arm_hook(std::optional<ArmedHook>& armed, CancelCell& cell, PooledClient& checkout, wire::TlsConnector tls) {
    if (install_cancel_hook(cell, checkout.client().shared_cancel_token(), std::move(tls),
                            checkout.give_up_ticket()))
        return false;
    armed.emplace(cell, checkout);
    return true;
}

// The outcome of the statement run on `checkout`, which it judges unless the
// hook discarded the connection.
QueryOutcome&& judged(const PooledClient& checkout, QueryOutcome&& outcome) noexcept {
    if (checkout) judge_connection(checkout.client(), forget_stale_statements(checkout, std::move(outcome)));
    return std::move(outcome);
}

// `steps(checkout)` with `cell` armed for the checkout's connection while they
// run. The connection is discarded by the hook when a cancel fired, else
// judged by the outcome, and after a failure settled (its status after the
// failed request recorded) before it can go back. Awaited at once by its
// caller, which owns `steps`.
template <class Steps>
asio::awaitable<QueryOutcome> armed_steps(PooledClient& checkout, CancelCell& cell, wire::TlsConnector tls,
                                          Steps& steps) {
    std::optional<ArmedHook> armed;
    if (!arm_hook(armed, cell, checkout, std::move(tls))) co_return cancelled_outcome();
    QueryOutcome outcome = judged(checkout, co_await steps(checkout));
    if (outcome.is_error()) {
        // The statement is over: a cancel from here on has nothing to stop.
        armed.reset();
        co_await settle_failed_checkout(checkout);
    }
    co_return std::move(outcome);
}

// `steps(checkout)` on a checkout of `pool`; the checkout is released after
// the outcome is built (and, for a failure, settled).
//
// Inside an interruptible blocking call the statement is armed with the
// call's own cell, so that an interrupt sends the CancelRequest.
template <class Steps>
asio::awaitable<QueryOutcome> on_checkout(Pool pool, Steps steps) {
    auto checkout = co_await pool.get();
    if (!checkout) co_return pool_error(std::move(checkout).error());
    CancelCell* cell = interrupt_cancel_cell();
    const wire::TlsConnector* tls = pool.cancel_tls();
    if (cell == nullptr || tls == nullptr) {
        QueryOutcome outcome = judged(*checkout, co_await steps(*checkout));
        if (outcome.is_error()) co_await settle_failed_checkout(*checkout);
        co_return std::move(outcome);
    }
    co_return co_await armed_steps(*checkout, *cell, *tls, steps);
}

template <class Steps>
asio::awaitable<QueryOutcome> on_checkout_cancellable(Pool pool, wire::TlsConnector tls,
                                                      std::shared_ptr<CancelCell> cell, Steps steps) {
    auto checkout = co_await pool.get();
    if (!checkout) co_return pool_error(std::move(checkout).error());
    co_return co_await armed_steps(*checkout, *cell, std::move(tls), steps);
}

}  // namespace

const wire::PgType& declared_param_type(ParamValue::Kind kind) noexcept {
    return declared_types()[static_cast<std::size_t>(kind)];
}

std::vector<wire::BindArg> declared_args(std::span<const ParamValue> params) {
    std::vector<wire::BindArg> args;
    args.reserve(params.size());
    for (const ParamValue& value : params) args.push_back(wire::BindArg{value, declared_param_type(value.kind())});
    return args;
}

namespace {

// A prepared-path statement as its `_on` form was called, borrowed as that
// form borrows its inputs: what it takes to run the statement again.
struct PreparedRun {
    StatementKind kind;
    const PooledClient* checkout;
    StmtGate* gate;
    std::size_t prepared_max;
    std::string_view sql;
    std::span<const ParamValue> params;
    const CancelCell* cell;
    // The statement comes from the cache and has not been prepared afresh in
    // this call: its parameter types are those of when it was prepared.
    bool from_cache;
    // A query's taker of rows as they come. A run that goes again has had
    // none taken: only failures before the first row (a value refused
    // before the Bind went out, a refused Bind) run again.
    wire::EarlyRows* early = nullptr;
};

asio::awaitable<QueryOutcome> run_prepared(const PreparedRun& run);
asio::awaitable<QueryOutcome> rows_and_description_outcome(asio::awaitable<wire::WireResult<wire::RowStream>> started,
                                                           wire::EarlyRows* early);
asio::awaitable<QueryOutcome> affected_outcome(asio::awaitable<wire::WireResult<wire::RowStream>> started);

// The second run of a statement the server refused as stale, in one
// exchange: Parse of the unnamed statement, Describe, Bind, Execute and
// Sync. A prepare and a Bind are two exchanges, and a change committed by
// another session between them (a migration that alters the table every few
// milliseconds) refuses the second run as it refused the first; within one
// exchange the server plans the text and runs that plan under the locks its
// Parse took, so no change can come in between. The parameter types are
// those of the refused statement, which the values were written for and
// which the server itself keeps when it plans a named statement again; the
// result is described by this run's own statement, not the refused one.
// Nothing is cached here: the cache was emptied at the refusal, and the
// text's next use prepares it afresh.
asio::awaitable<QueryOutcome> run_again_unnamed(const PreparedRun& run, std::span<const wire::PgType> types) {
    std::vector<wire::BindArg> args;
    args.reserve(run.params.size());
    // The refused Bind was written for these types, so the counts agree.
    for (std::size_t i = 0; i < run.params.size() && i < types.size(); ++i)
        args.push_back(wire::BindArg{run.params[i], types[i]});
    // The request is encoded when it is queued, so the pairs can go at once.
    auto started = wire::query_typed_raw(run.checkout->client(), run.sql, args);
    if (run.kind == StatementKind::Query) return rows_and_description_outcome(std::move(started), run.early);
    return affected_outcome(std::move(started));
}

// The outcome of a failed prepared statement. Only failures come here.
//
// A value that its cached parameter types refuse (written before anything
// is sent) may fit the types the server would infer now: another session
// may have changed a column's type since the statement was prepared, and the
// server keeps a statement's parameter types for its life. So the statement
// is forgotten, prepared afresh and bound again; nothing was sent, so this
// holds inside a transaction block too.
//
// One the server itself refused at its Bind as stale (its result columns
// changed under it, or it is gone) ran none of itself; outside a transaction
// block nothing ran with it either, so it runs once more, in a single
// exchange that no later change can refuse (run_again_unnamed), and a
// schema change made by another session costs the caller nothing, however
// often it comes. That holds for a statement prepared in this very call too:
// another session may change the table between its prepare and its Bind,
// which are two round trips. The same codes from anywhere else (a function
// raising them while the statement executes, or while the server plans it
// at its Bind) come after what may be done already and never undone, so the
// call reports them. Inside a block the refusal has aborted the block and
// the call reports it.
//
// Any other refusal of the statement's Bind is reported, and the statement
// forgotten: the server may have failed to plan it again with the parameter
// types it was prepared with (a column compared with a parameter changed
// from int to text), which only a fresh prepare mends. That holds for one
// prepared in this call and cached, as another session may make the change
// between its prepare and its Bind; the cache forgets only the very
// statement, never another one cached for the text since.
asio::awaitable<QueryOutcome> failed_run(PreparedRun run, const wire::Statement& statement, wire::Error error) {
    if (run.from_cache && error.kind() == wire::ErrorKind::ToSql) {
        run.checkout->stmt_cache().forget(run.sql, statement);
        run.from_cache = false;
        co_return co_await run_prepared(run);
    }
    const bool stale = wire::refused_at_bind(error, statement.name(), run.params.size());
    if (!stale && error.refused_bind()) run.checkout->stmt_cache().forget(run.sql, statement);
    QueryOutcome outcome = client_error_outcome(std::move(error));
    if (!stale) co_return outcome;
    if (!co_await forget_stale_outside_block(*run.checkout) || operation_cancelled(run.cell)) co_return outcome;
    co_return co_await run_again_unnamed(run, statement.params());
}

// The outcome of a statement whose Bind and Execute are queued already.
asio::awaitable<QueryOutcome> rows_outcome(wire::Statement statement,
                                           asio::awaitable<wire::WireResult<wire::RowSet>> started,
                                           PreparedRun run) {
    auto rows = co_await std::move(started);
    if (!rows) co_return co_await failed_run(run, statement, std::move(rows).error());
    std::vector<ColumnEntry> columns = statement_description(*rows, statement);
    co_return QueryOutcome::WireRows{std::move(*rows), std::move(columns)};
}

// `statement` is kept until the answer is in.
asio::awaitable<QueryOutcome> count_outcome(wire::Statement statement,
                                            asio::awaitable<wire::WireResult<std::uint64_t>> started,
                                            PreparedRun run) {
    auto count = co_await std::move(started);
    if (!count) co_return co_await failed_run(run, statement, std::move(count).error());
    co_return QueryOutcome::RowsAffected{*count};
}

asio::awaitable<QueryOutcome> rows_and_description_outcome(asio::awaitable<wire::WireResult<wire::RowStream>> started,
                                                           wire::EarlyRows* early) {
    auto stream = co_await std::move(started);
    if (!stream) co_return client_error_outcome(std::move(stream).error());
    auto result = co_await collect_rows_and_description(std::move(*stream), early);
    if (!result) co_return client_error_outcome(std::move(result).error());
    co_return QueryOutcome::WireRows{std::move(result->rows), std::move(result->columns)};
}

asio::awaitable<QueryOutcome> affected_outcome(asio::awaitable<wire::WireResult<wire::RowStream>> started) {
    auto stream = co_await std::move(started);
    if (!stream) co_return client_error_outcome(std::move(stream).error());
    auto count = co_await drain_rows_affected(std::move(*stream));
    if (!count) co_return client_error_outcome(std::move(count).error());
    co_return QueryOutcome::RowsAffected{*count};
}

// A statement that has to be prepared first: nothing can be queued before
// the server has described it.
asio::awaitable<QueryOutcome> prepare_then_run(PreparedRun run, bool via_cache) {
    run.from_cache = false;
    const PooledClient& checkout = *run.checkout;
    auto prepared = co_await prepare_rest(checkout, via_cache, run.prepared_max, run.sql);
    if (!prepared) co_return client_error_outcome(std::move(prepared).error());
    if (operation_cancelled(run.cell)) co_return cancelled_outcome();
    if (run.kind == StatementKind::Query) {
        auto started = wire::query_row_set(checkout.client(), *prepared, wire::ParamRefs(run.params), run.early);
        co_return co_await rows_outcome(std::move(*prepared), std::move(started), run);
    }
    auto started = wire::execute(checkout.client(), *prepared, wire::ParamRefs(run.params));
    co_return co_await count_outcome(std::move(*prepared), std::move(started), run);
}

// Queues what can be queued at once (the Bind and Execute of a statement
// the cache holds) before it returns.
asio::awaitable<QueryOutcome> run_prepared(const PreparedRun& run) {
    StatementRoute route = statement_for(*run.checkout, *run.gate, run.prepared_max, run.sql);
    if (!route.ready) return prepare_then_run(run, route.via_cache);
    const wire::Client& client = run.checkout->client();
    if (run.kind == StatementKind::Query) {
        auto started = wire::query_row_set(client, *route.ready, wire::ParamRefs(run.params), run.early);
        return rows_outcome(std::move(*route.ready), std::move(started), run);
    }
    auto started = wire::execute(client, *route.ready, wire::ParamRefs(run.params));
    return count_outcome(std::move(*route.ready), std::move(started), run);
}

}  // namespace

// The `_on` forms are plain functions: whatever can be queued at the call
// (the Bind and Execute of a cached statement, a one-shot statement) is
// queued, or written, before they return, on the calling thread; only the
// wait for the answer is left to the returned awaitable.

asio::awaitable<QueryOutcome> query_prepared_on(const PooledClient& checkout, StmtGate& gate,
                                                std::size_t prepared_max, std::string_view sql,
                                                std::span<const ParamValue> params, const CancelCell* cell,
                                                wire::EarlyRows* early) {
    return run_prepared(
        PreparedRun{StatementKind::Query, &checkout, &gate, prepared_max, sql, params, cell, true, early});
}

asio::awaitable<QueryOutcome> query_unprepared_on(const wire::Client& client, std::string_view sql,
                                                  std::span<const ParamValue> params, wire::EarlyRows* early) {
    // The request is encoded when it is queued, so the pairs can go at once.
    const std::vector<wire::BindArg> args = declared_args(params);
    return rows_and_description_outcome(wire::query_typed_raw(client, sql, args), early);
}

asio::awaitable<QueryOutcome> execute_prepared_on(const PooledClient& checkout, StmtGate& gate,
                                                  std::size_t prepared_max, std::string_view sql,
                                                  std::span<const ParamValue> params, const CancelCell* cell) {
    return run_prepared(
        PreparedRun{StatementKind::Execute, &checkout, &gate, prepared_max, sql, params, cell, true});
}

asio::awaitable<QueryOutcome> execute_unprepared_on(const wire::Client& client, std::string_view sql,
                                                    std::span<const ParamValue> params) {
    const std::vector<wire::BindArg> args = declared_args(params);
    return affected_outcome(wire::query_typed_raw(client, sql, args));
}

asio::awaitable<QueryOutcome> query_prepared(Pool pool, std::shared_ptr<StmtGate> gate, std::size_t prepared_max,
                                             std::string sql, std::vector<ParamValue> params) {
    co_return co_await on_checkout(std::move(pool), [&](const PooledClient& checkout) {
        return query_prepared_on(checkout, *gate, prepared_max, sql, params);
    });
}

asio::awaitable<QueryOutcome> query_unprepared(Pool pool, std::string sql, std::vector<ParamValue> params) {
    co_return co_await on_checkout(std::move(pool), [&](const PooledClient& checkout) {
        return query_unprepared_on(checkout.client(), sql, params);
    });
}

asio::awaitable<QueryOutcome> execute_prepared(Pool pool, std::shared_ptr<StmtGate> gate, std::size_t prepared_max,
                                               std::string sql, std::vector<ParamValue> params) {
    co_return co_await on_checkout(std::move(pool), [&](const PooledClient& checkout) {
        return execute_prepared_on(checkout, *gate, prepared_max, sql, params);
    });
}

asio::awaitable<QueryOutcome> execute_unprepared(Pool pool, std::string sql, std::vector<ParamValue> params) {
    co_return co_await on_checkout(std::move(pool), [&](const PooledClient& checkout) {
        return execute_unprepared_on(checkout.client(), sql, params);
    });
}

asio::awaitable<QueryOutcome> query_prepared_cancellable(Pool pool, std::shared_ptr<StmtGate> gate,
                                                         std::size_t prepared_max, std::string sql,
                                                         std::vector<ParamValue> params, wire::TlsConnector tls,
                                                         std::shared_ptr<CancelCell> cell,
                                                         std::shared_ptr<wire::EarlyRows> early) {
    const CancelCell* armed = cell.get();
    co_return co_await on_checkout_cancellable(std::move(pool), std::move(tls), std::move(cell),
                                               [&](const PooledClient& checkout) {
                                                   return query_prepared_on(checkout, *gate, prepared_max, sql,
                                                                            params, armed, early.get());
                                               });
}

asio::awaitable<QueryOutcome> query_unprepared_cancellable(Pool pool, std::string sql,
                                                           std::vector<ParamValue> params, wire::TlsConnector tls,
                                                           std::shared_ptr<CancelCell> cell,
                                                           std::shared_ptr<wire::EarlyRows> early) {
    co_return co_await on_checkout_cancellable(std::move(pool), std::move(tls), std::move(cell),
                                               [&](const PooledClient& checkout) {
                                                   return query_unprepared_on(checkout.client(), sql, params,
                                                                              early.get());
                                               });
}

asio::awaitable<QueryOutcome> execute_prepared_cancellable(Pool pool, std::shared_ptr<StmtGate> gate,
                                                           std::size_t prepared_max, std::string sql,
                                                           std::vector<ParamValue> params, wire::TlsConnector tls,
                                                           std::shared_ptr<CancelCell> cell) {
    const CancelCell* armed = cell.get();
    co_return co_await on_checkout_cancellable(std::move(pool), std::move(tls), std::move(cell),
                                               [&](const PooledClient& checkout) {
                                                   return execute_prepared_on(checkout, *gate, prepared_max, sql,
                                                                              params, armed);
                                               });
}

asio::awaitable<QueryOutcome> execute_unprepared_cancellable(Pool pool, std::string sql,
                                                             std::vector<ParamValue> params,
                                                             wire::TlsConnector tls,
                                                             std::shared_ptr<CancelCell> cell) {
    co_return co_await on_checkout_cancellable(std::move(pool), std::move(tls), std::move(cell),
                                               [&](const PooledClient& checkout) {
                                                   return execute_unprepared_on(checkout.client(), sql, params);
                                               });
}

namespace {

// What a statement begun on the caller's thread keeps until its end, at one
// address: the steps refer to the checkout and the inputs. Members end in
// reverse: steps sent on the caller's thread (which refer to everything
// above them) go first, even when the task never ran, then the hook armed
// there is disarmed, and only then does the checkout go back.
struct BegunStatement {
    BegunStatement(PooledStatement in, std::shared_ptr<CancelCell> cell, PooledClient checkout)
        : in(std::move(in)), cell(std::move(cell)), checkout(std::move(checkout)) {}

    PooledStatement in;
    std::shared_ptr<CancelCell> cell;
    PooledClient checkout;
    std::optional<ArmedHook> armed;
    std::optional<asio::awaitable<QueryOutcome>> sent;
};

asio::awaitable<QueryOutcome> begin_steps(StatementKind kind, BegunStatement& begun) {
    PooledStatement& in = begun.in;
    const PooledClient& checkout = begun.checkout;
    if (kind == StatementKind::Query) {
        if (in.prepared)
            return query_prepared_on(checkout, *in.gate, in.prepared_max, in.sql, in.params, begun.cell.get(),
                                     in.early.get());
        return query_unprepared_on(checkout.client(), in.sql, in.params, in.early.get());
    }
    if (in.prepared)
        return execute_prepared_on(checkout, *in.gate, in.prepared_max, in.sql, in.params, begun.cell.get());
    return execute_unprepared_on(checkout.client(), in.sql, in.params);
}

// The rest of a statement whose checkout was taken on the caller's thread,
// as armed_steps runs it. The hook is armed here, right before the request
// goes out, as on every other road: a cancel that comes before that keeps
// the statement from starting and leaves the connection fit for the pool.
asio::awaitable<QueryOutcome> finish_begun(std::unique_ptr<BegunStatement> begun, StatementKind kind) {
    auto steps = [&begun, kind](const PooledClient&) { return begin_steps(kind, *begun); };
    co_return co_await armed_steps(begun->checkout, *begun->cell, begun->in.tls, steps);
}

// The checkout goes back untouched when the frame ends: nothing was sent.
asio::awaitable<QueryOutcome> cancelled_before_start([[maybe_unused]] std::unique_ptr<BegunStatement> begun) {
    co_return cancelled_outcome();
}

// The answer of a statement whose request went out from the caller's
// thread, awaited, judged and settled as armed_steps would.
asio::awaitable<QueryOutcome> await_sent(std::unique_ptr<BegunStatement> begun) {
    QueryOutcome outcome = judged(begun->checkout, co_await std::move(*begun->sent));
    if (outcome.is_error()) {
        begun->armed.reset();
        co_await settle_failed_checkout(begun->checkout);
    }
    co_return std::move(outcome);
}

// Arms the hook and sends what can be sent at once on the calling thread.
asio::awaitable<QueryOutcome> send_begun_here(std::unique_ptr<BegunStatement> begun, StatementKind kind) {
    if (!arm_hook(begun->armed, *begun->cell, begun->checkout, begun->in.tls))
        return cancelled_before_start(std::move(begun));
    begun->sent.emplace(begin_steps(kind, *begun));
    return await_sent(std::move(begun));
}

}  // namespace

std::optional<BegunStatementRest> start_statement_now(StatementKind kind, PooledStatement& in,
                                                      std::shared_ptr<CancelCell>& cell, BegunSender sender) {
    std::optional<PooledClient> checkout = in.pool.try_get_idle();
    if (!checkout) return std::nullopt;
    auto begun = std::make_unique<BegunStatement>(std::move(in), std::move(cell), std::move(*checkout));
    // Sending costs the sender a system call and, on loopback, the server's
    // side of the delivery. A worker that found nothing to do at its last
    // look takes it on for free; when every worker is busy, the caller's
    // thread sends now (a request never blocks: it is written at once only
    // while the connection's writer is idle, else queued for it), and the
    // task just awaits the answer.
    const bool here = sender == BegunSender::ByLoad ? runtime_here().workers_look_busy() : sender == BegunSender::Caller;
    if (here) {
        std::shared_ptr<const wire::ClientInner> sent_on;
        if (sender == BegunSender::Caller) sent_on = begun->checkout.client().inner();
        return BegunStatementRest{send_begun_here(std::move(begun), kind), std::move(sent_on)};
    }
    return BegunStatementRest{finish_begun(std::move(begun), kind), nullptr};
}

asio::awaitable<wire::WireResult<RowsAndColumns>> collect_rows_and_description(wire::RowStream stream,
                                                                              wire::EarlyRows* early) {
    RowsAndColumns result{wire::RowSet(stream.statement()), column_entries(stream.columns())};
    auto ended = co_await wire::collect_rows_into(stream, result.rows, early);
    if (!ended) co_return std::move(ended).error();
    co_return std::move(result);
}

asio::awaitable<wire::WireResult<std::uint64_t>> drain_rows_affected(wire::RowStream stream) {
    auto rows_read = co_await stream.skip_rows();
    if (!rows_read) co_return std::move(rows_read).error();
    co_return stream.rows_affected().value_or(*rows_read);
}

std::vector<ColumnEntry> statement_description(const wire::RowSet& rows, const wire::Statement& statement) {
    return column_entries(rows.empty() ? statement.columns() : rows.front().columns());
}

}  // namespace zun::core
