#include "core/operations/query_many.hpp"

#include "core/operations/stale_statements.hpp"
#include "core/values/decode_row_column.hpp"
#include "core/statements/prepare_statement.hpp"
#include "core/operations/query.hpp"
#include "core/pool/settle_failed_checkout.hpp"
#include "core/runtime/runtime.hpp"
#include "wire/protocol/encode_bind.hpp"
#include "wire/protocol/placeholders.hpp"
#include "wire/statements/prepare.hpp"
#include "wire/statements/query.hpp"
#include "wire/statements/row_stream.hpp"

#include "common/oneshot.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zun::core {

namespace asio = boost::asio;

namespace {

using RowsResult = wire::WireResult<std::vector<wire::Row>>;

constexpr std::string_view kConversionPrefix = "[22P02] ";

asio::awaitable<RowsResult> rows_of(asio::awaitable<wire::WireResult<wire::RowStream>> started) {
    auto stream = co_await std::move(started);
    if (!stream) co_return std::move(stream).error();
    co_return co_await wire::collect_rows(std::move(*stream));
}

asio::awaitable<RowsResult> refused(wire::Error error) { co_return std::move(error); }

// Whatever the queries return, the batch's result has one column.
std::vector<ColumnEntry> batch_columns() {
    std::vector<ColumnEntry> columns;
    columns.push_back(ColumnEntry{std::string(kBatchColumnName), 0, -1});
    return columns;
}

// The statement of `sql` on the checkout's connection, prepared there with
// no declared parameter types when needed.
asio::awaitable<wire::WireResult<wire::Statement>> prepare_afresh(const PooledClient& checkout, bool via_cache,
                                                                 std::size_t prepared_max, std::string_view sql) {
    const wire::Client& client = checkout.client();
    return finish_statement(via_cache, prepared_max, checkout.stmt_cache(), sql,
                            [&client, sql] { return wire::prepare_typed(client, sql, {}); });
}

// Every distinct text of the batch prepared in order of first appearance,
// one at a time, so that a repeated text is prepared (and counted by the
// gate) once per batch.
asio::awaitable<wire::WireResult<StatementTable>> prepare_batch(const QueryBatch& batch, const PooledClient& checkout) {
    StatementTable table;
    for (const BatchQuery& query : batch.queries) {
        const std::string_view sql = query.sql;
        if (table.contains(sql)) continue;
        StatementRoute route = route_statement(*batch.gate, batch.prepared_max, checkout.stmt_cache(), sql);
        if (route.ready) {
            table.emplace(sql, BatchStatement{std::move(*route.ready), true});
            continue;
        }
        auto statement = co_await prepare_afresh(checkout, route.via_cache, batch.prepared_max, sql);
        if (!statement) co_return std::move(statement).error();
        table.emplace(sql, BatchStatement{std::move(*statement), false});
    }
    co_return std::move(table);
}

// Why the values of `query` cannot be written for the parameter types of
// `statement`, if they cannot: a trial of the Bind its item would queue,
// written into `scratch` by the same writer. Only a refused value (kind
// ToSql) counts; any other failure is the item's to report.
std::optional<wire::Error> refused_values(const wire::Statement& statement, const BatchQuery& query,
                                          BytesMut& scratch) {
    scratch.clear();
    auto written =
        wire::write_bind_execute(statement.name(), statement.params(), wire::ParamRefs(query.params), scratch);
    if (written || written.error().kind() != wire::ErrorKind::ToSql) return std::nullopt;
    return std::move(written).error();
}

// The first refusal, by `statement`, of the values of a query of the batch
// whose text is `sql`.
std::optional<wire::Error> refused_for_text(const QueryBatch& batch, std::string_view sql,
                                            const wire::Statement& statement, BytesMut& scratch) {
    for (const BatchQuery& query : batch.queries) {
        if (query.sql != sql) continue;
        if (auto refused = refused_values(statement, query, scratch)) return refused;
    }
    return std::nullopt;
}

// Another session may have changed a column's type since a cached statement
// was prepared, and the server keeps a statement's parameter types for its
// life, so a value they refuse may fit the types the server would infer now.
// Such a statement is forgotten and prepared afresh, once, before anything of
// the batch is queued: the batch's statements still run in order. Every
// query of its text is then tried against the fresh statement (the types
// changed for the values that fitted before too), and a value it refuses
// fails the batch with nothing of it sent. Statements prepared by this batch
// are not tried: their types are the server's current ones, and their items
// report what they refuse.
asio::awaitable<wire::WireResult<void>> renew_refusing_statements(const QueryBatch& batch,
                                                                  const PooledClient& checkout,
                                                                  StatementTable& table) {
    if (std::none_of(table.begin(), table.end(), [](const auto& entry) { return entry.second.from_cache; })) {
        co_return wire::WireResult<void>{};
    }
    BytesMut scratch;  // one for the whole batch
    for (const BatchQuery& query : batch.queries) {
        if (query.params.empty()) continue;
        BatchStatement& entry = table.at(query.sql);
        if (!entry.from_cache) continue;
        if (!refused_values(entry.statement, query, scratch)) continue;
        checkout.stmt_cache().forget(query.sql, entry.statement);
        entry.from_cache = false;
        auto fresh = co_await prepare_afresh(checkout, true, batch.prepared_max, query.sql);
        if (!fresh) co_return std::move(fresh).error();
        entry.statement = std::move(*fresh);
        if (auto refused = refused_for_text(batch, query.sql, entry.statement, scratch)) co_return std::move(*refused);
    }
    co_return wire::WireResult<void>{};
}

// The first query of the batch whose value count its statement refuses
// (prepared: the server's parameter count; one-shot: more values than the
// text's placeholders). Each query would refuse it only when its turn comes
// to be queued, after the queries ahead of it were sent, so the batch checks
// them all first and fails with none of it sent.
std::optional<wire::Error> refused_value_count(const QueryBatch& batch, const StatementTable& table) {
    for (const BatchQuery& query : batch.queries) {
        const std::size_t given = query.params.size();
        if (batch.prepared_statements) {
            const std::size_t expected = table.at(query.sql).statement.params().size();
            if (given != expected) return wire::Error::parameters(given, expected);
        } else if (auto counted = wire::refuse_values_beyond_placeholders(query.sql, given); !counted) {
            return std::move(counted).error();
        }
    }
    return std::nullopt;
}

// The nested lists of the outcome, or the first value that cannot be read.
Result<std::vector<std::vector<DecodedValue>>, ColumnDecodeError> decode_results(
    std::vector<std::vector<wire::Row>> results) {
    std::vector<std::vector<DecodedValue>> outcome_rows;
    outcome_rows.reserve(results.size());
    for (std::vector<wire::Row>& rows : results) {
        std::vector<DecodedValue> decoded_rows;
        decoded_rows.reserve(rows.size());
        for (const wire::Row& row : rows) {
            const auto columns = row.columns();
            std::vector<DecodedValue> values;
            values.reserve(columns.size());
            for (std::size_t i = 0; i < columns.size(); ++i) {
                auto value = decode_row_column(columns[i].name(), i, columns[i].type(), row.raw_field(i));
                if (!value) return std::move(value).error();
                values.push_back(std::move(*value));
            }
            decoded_rows.emplace_back(DecodedValue::List{std::move(values)});
        }
        // The wire rows of this query are no longer needed.
        rows = {};
        std::vector<DecodedValue> single;
        single.emplace_back(DecodedValue::List{std::move(decoded_rows)});
        outcome_rows.push_back(std::move(single));
    }
    return outcome_rows;
}

// Settles a failed batch's checkout on a task that holds it, so that the
// connection goes back to the pool only once the status after the batch's
// last query is recorded.
void settle_in_background(const asio::any_io_executor& executor, std::shared_ptr<PooledClient> checkout) {
    asio::co_spawn(
        executor,
        [checkout = std::move(checkout)]() -> asio::awaitable<void> { co_await settle_failed_checkout(*checkout); },
        asio::detached);
}

// One item of the batch, run as a task of its own that holds the batch's
// checkout. The server may refuse the Bind of a prepared statement when it
// cannot plan it again with the parameter types it was prepared with (a
// compared column changed from int to text, an enum dropped and made again
// by another session, since it was cached or between the batch's prepare
// and its Bind): the statement is then forgotten, so that the next use of
// its text prepares it afresh.
asio::awaitable<void> run_item(asio::awaitable<RowsResult> item, OneshotSender<RowsResult> sender,
                               std::shared_ptr<PooledClient> checkout, std::optional<wire::Statement> prepared) {
    RowsResult rows = co_await std::move(item);
    if (!rows && prepared && rows.error().refused_bind()) checkout->stmt_cache().forget(*prepared);
    sender.send(std::move(rows));
}

}  // namespace

asio::awaitable<RowsResult> query_many_item(const wire::Client& client, const wire::Statement* statement,
                                            const BatchQuery& query) {
    if (statement != nullptr) {
        if (!client.inner()) return refused(wire::Error::closed());
        return rows_of(wire::query_bound(*client.inner(), *statement, wire::ParamRefs(query.params)));
    }
    return rows_of(wire::query_typed_raw(client, query.sql, declared_args(query.params)));
}

asio::awaitable<QueryOutcome> run_query_many(QueryBatch batch) {
    auto checked_out = co_await batch.pool.get();
    if (!checked_out) co_return pool_error(std::move(checked_out).error());
    // Shared with the items: see below.
    auto checkout = std::make_shared<PooledClient>(std::move(*checked_out));
    if (batch.queries.empty()) co_return QueryOutcome::Rows{{}, batch_columns()};
    // Not cancelled at the server, a cancelled batch is given up all the
    // same: nobody waits for its answers, so a closed pool does not wait
    // for them past its close's bound either. Cancelled while it waited for
    // the checkout, it sends nothing, and the connection goes back untouched.
    if (batch.cancel_cell && give_up_on_cancel(*batch.cancel_cell, checkout->give_up_ticket()))
        co_return cancelled_outcome();

    StatementTable table;
    if (batch.prepared_statements) {
        auto prepared = co_await prepare_batch(batch, *checkout);
        wire::WireResult<void> ready = wire::WireResult<void>{};
        if (prepared) {
            table = std::move(*prepared);
            ready = co_await renew_refusing_statements(batch, *checkout, table);
        } else {
            ready = std::move(prepared).error();
        }
        if (!ready) {
            QueryOutcome failed = judge_connection(checkout->client(), client_error_outcome(std::move(ready).error()));
            co_await settle_failed_checkout(*checkout);
            co_return failed;
        }
    }
    // Nothing is waiting on the connection: every prepare has been answered.
    if (auto refused = refused_value_count(batch, table)) co_return client_error_outcome(std::move(*refused));

    // Every request is queued, in query order, before any answer is read.
    // The items then run as tasks of their own, so that each reads its own
    // answer while the others wait: one whose result needs a catalog lookup
    // would otherwise wait for that lookup's answer behind the unread
    // answers of the items queued after it, which the connection cannot get
    // past. An item owns all it uses, so one still running after the batch
    // has failed reads its answer to the end and drops it. Each also holds
    // the checkout: the connection goes back to the pool only once every
    // answer of the batch has been read, so that the pool's check on return
    // sees the state the last query left (a BEGIN queued after a failing
    // query leaves a transaction open) instead of handing the next caller
    // a connection with statements of this batch still running on it.
    Runtime* runtime = Runtime::current();
    const asio::any_io_executor executor =
        runtime != nullptr ? asio::any_io_executor(runtime->executor()) : co_await asio::this_coro::executor;
    std::vector<OneshotReceiver<RowsResult>> pending;
    pending.reserve(batch.queries.size());
    for (const BatchQuery& query : batch.queries) {
        auto [sender, receiver] = make_oneshot<RowsResult>();
        const BatchStatement* entry = batch.prepared_statements ? &table.at(query.sql) : nullptr;
        std::optional<wire::Statement> prepared;
        if (entry != nullptr) prepared = entry->statement;
        asio::co_spawn(executor,
                       run_item(query_many_item(checkout->client(), entry ? &entry->statement : nullptr, query),
                                std::move(sender), checkout, std::move(prepared)),
                       asio::detached);
        pending.push_back(std::move(receiver));
    }
    // The table's statements are held by the items now; a one-shot one is
    // closed once its item is done with it.
    table.clear();

    std::vector<std::vector<wire::Row>> results;
    results.reserve(pending.size());
    for (OneshotReceiver<RowsResult>& receiver : pending) {
        auto [ec, received] = co_await receiver.receive(asio::as_tuple(asio::use_awaitable));
        if (!received) throw std::runtime_error("a query of the batch ended without a result");
        if (!*received) {
            QueryOutcome failed = judge_connection(
                checkout->client(),
                forget_stale_statements(*checkout, client_error_outcome(std::move(*received).error())));
            // The failed item gave up on its answer at the error; the items
            // after it read theirs to the end. The settle waits until all of
            // their answers are read, so the status the last one left is
            // recorded, whichever item lets the checkout go. That wait
            // lasts as long as the queries queued behind the failure, so it
            // runs in a task of its own and the caller has the failure now.
            settle_in_background(executor, std::move(checkout));
            co_return failed;
        }
        results.push_back(std::move(**received));
    }
    // The connection has nothing more to give; it goes back before the
    // decoding, which may take a while for large results (once the last
    // item's task has let go of it too).
    checkout.reset();

    auto decoded = decode_results(std::move(results));
    if (!decoded) {
        co_return error_outcome(std::string(kConversionPrefix) + format_column_decode_error(decoded.error()),
                                DriverErrorKind::Other);
    }
    co_return QueryOutcome::Rows{std::move(*decoded), batch_columns()};
}

}  // namespace zun::core
