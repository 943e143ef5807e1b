/*
 * Runs parameterised SQL over the extended protocol. Statement paths encode Bind and Execute at
 * the call; text paths first prepare a named statement through into_statement and bind once the
 * server has described it. Results come back as collected rows, as a rows-affected count read by
 * count_rows, or, for query_typed_raw, as a RowStream that describe_typed returns once the Bind is
 * answered. Public entry points are plain functions returning awaitables, so the work before the
 * first co_await happens at the call. Errors found at that point are wrapped in small coroutines
 * of the same result type.
 */
#include "wire/statements/query.hpp"

#include "wire/statements/prepare.hpp"
#include "wire/channel/request_encoders.hpp"
#include "wire/channel/simple_query.hpp"
#include "wire/errors/sql_state.hpp"

#include <optional>
#include <utility>
#include <variant>

namespace zun::wire {

namespace asio = boost::asio;

namespace {

// Wraps an already known Statement so that both into_statement overloads share one return type.
// The Statement is taken by value, so the awaitable carries its own handle.
asio::awaitable<WireResult<Statement>> ready(Statement statement) { co_return statement; }

// These give an error as an awaitable of the type the caller returns, for failures found before
// anything is sent.
asio::awaitable<WireResult<RowStream>> no_stream(Error error) { co_return error; }
asio::awaitable<WireResult<RowSet>> closed_row_set() { co_return Error::closed(); }

// Awaits the start of a stream and, if it started, drains it with collect_rows; a failed start is
// returned unchanged.
asio::awaitable<WireResult<std::vector<Row>>> collect_from(asio::awaitable<WireResult<RowStream>> started) {
    auto stream = co_await std::move(started);
    if (!stream) co_return std::move(stream).error();
    co_return co_await collect_rows(std::move(*stream));
}

// Awaits the preparation first, because only then can the Bind be encoded. This is why `params`
// must still be alive at this point.
asio::awaitable<WireResult<std::vector<Row>>> query_prepared(std::shared_ptr<ClientInner> client,
                                                             asio::awaitable<WireResult<Statement>> prepared,
                                                             ParamRefs params) {
    auto statement = co_await std::move(prepared);
    if (!statement) co_return std::move(statement).error();
    // The rows share the statement: its Close is queued once they and this
    // frame have let it go, behind the Bind.
    co_return co_await collect_from(query_bound(*client, *statement, params));
}

// The rows-affected count of an Execute, read once `started` has taken its
// BindComplete; rows are dropped unread.
asio::awaitable<WireResult<std::uint64_t>> count_rows(asio::awaitable<WireResult<Responses>> started) {
    auto sent = co_await std::move(started);
    if (!sent) co_return std::move(sent).error();
    Responses responses = std::move(*sent);
    std::uint64_t rows = 0;
    // The loop runs to ReadyForQuery so the whole answer is consumed. For example, DataRow,
    // DataRow, CommandComplete, ReadyForQuery skips both rows and returns the count taken from the
    // tag.
    for (;;) {
        auto message = co_await responses.next();
        if (!message) co_return std::move(message).error();
        if (std::holds_alternative<backend::DataRow>(*message)) continue;
        if (const auto* complete = std::get_if<backend::CommandComplete>(&*message)) {
            auto count = extract_rows_affected(complete->tag.view());
            if (!count) co_return std::move(count).error();
            // A later CommandComplete overwrites an earlier one, so the last count in the answer
            // wins; an EmptyQueryResponse resets it to 0.
            rows = *count;
            continue;
        }
        if (std::holds_alternative<backend::EmptyQueryResponse>(*message)) {
            rows = 0;
            continue;
        }
        if (std::holds_alternative<backend::ReadyForQuery>(*message)) co_return rows;
        // Any other message ends the call with kind UnexpectedMessage and leaves the rest of the
        // answer unread.
        co_return Error::unexpected_message();
    }
}

asio::awaitable<WireResult<Responses>> refused(Error error) { co_return error; }

// Not a coroutine, so encoding and start_query run at the call and the Bind is queued before
// execute() returns. An encoding error comes back through refused, and nothing is sent.
asio::awaitable<WireResult<Responses>> start_execute(ClientInner& client, const Statement& statement,
                                                     ParamRefs params) {
    auto request = encode_bind_execute(client, statement, params);
    if (!request) return refused(std::move(request).error());
    return start_query(client, std::move(*request));
}

asio::awaitable<WireResult<std::uint64_t>> execute_prepared(std::shared_ptr<ClientInner> client,
                                                            asio::awaitable<WireResult<Statement>> prepared,
                                                            ParamRefs params) {
    auto statement = co_await std::move(prepared);
    if (!statement) co_return std::move(statement).error();
    co_return co_await count_rows(start_execute(*client, *statement, params));
}

// The answer of query_typed_raw up to its BindComplete: ParseComplete, the
// statement's ParameterDescription and its RowDescription or NoData come
// first (the Describe goes before the Bind). A Bind refused when the server
// counts other parameters than the `given` values is the same refusal a
// prepared statement meets before its Bind is sent, and reads the same.
// The columns are resolved only once the Bind is taken: a type lookup run
// after a refused Bind would meet the block that refusal has failed, and
// report that instead of the refusal.
asio::awaitable<WireResult<RowStream>> describe_typed(std::shared_ptr<ClientInner> client,
                                                      WireResult<Responses> sent, std::size_t given) {
    if (!sent) co_return std::move(sent).error();
    BufferedResponses responses(std::move(*sent));
    std::optional<backend::RowDescription> description;
    std::optional<std::size_t> expected;
    // Messages up to BindComplete are accepted in any of these kinds; ParameterDescription records
    // how many parameters the server counts.
    for (;;) {
        auto message = co_await responses.next();
        if (!message) {
            const SqlState* code = message.error().sql_state();
            // 08P01 is the protocol_violation SQLSTATE. When it follows a ParameterDescription
            // whose count differs from the values given, the error is reported as a
            // parameter-count error: for example, 1 value for a text using $1 and $2 gives
            // Error::parameters(1, 2).
            if (expected && *expected != given && code != nullptr && *code == "08P01")
                co_return Error::parameters(given, *expected);
            co_return std::move(message).error();
        }
        if (std::holds_alternative<backend::BindComplete>(*message)) break;
        if (std::holds_alternative<backend::ParseComplete>(*message) ||
            std::holds_alternative<backend::NoData>(*message))
            continue;
        if (const auto* parameters = std::get_if<backend::ParameterDescription>(&*message)) {
            expected = parameters->len();
            continue;
        }
        if (auto* row_description = std::get_if<backend::RowDescription>(&*message)) {
            description.emplace(std::move(*row_description));
            continue;
        }
        co_return Error::unexpected_message();
    }
    std::vector<Column> columns;
    if (description) {
        // Passing the buffered responses lets resolve_columns read the rest of the answer into
        // memory before any catalog lookup, and return that answer's own error instead.
        auto resolved = co_await resolve_columns(client, *description, CatalogQueries::OneShot, &responses);
        if (!resolved) co_return std::move(resolved).error();
        columns = std::move(*resolved);
    }
    // The columns come from the Describe, while the parameter list is empty whatever types were
    // sent alongside the values.
    co_return RowStream(Statement::unnamed({}, std::move(columns)), std::move(responses));
}

}  // namespace

// The client is unused: the statement is passed on as it is, and nothing is sent.
asio::awaitable<WireResult<Statement>> into_statement(std::shared_ptr<ClientInner>, const Statement& statement) {
    return ready(statement);
}

asio::awaitable<WireResult<Statement>> into_statement(std::shared_ptr<ClientInner> client, std::string_view sql) {
    return prepare(std::move(client), sql, {});
}

asio::awaitable<WireResult<std::vector<Row>>> query(const Client& client, const Statement& statement,
                                                    ParamRefs params) {
    // A missing connection still yields the same awaitable type, which fails with Closed when
    // awaited.
    if (!client.inner()) return collect_from(no_stream(Error::closed()));
    return query_bound_rows(*client.inner(), statement, params);
}

asio::awaitable<WireResult<RowSet>> query_row_set(const Client& client, const Statement& statement,
                                                  ParamRefs params, EarlyRows* early) {
    if (!client.inner()) return closed_row_set();
    return query_bound_row_set(*client.inner(), statement, params, early);
}

asio::awaitable<WireResult<std::vector<Row>>> query(const Client& client, std::string_view sql, ParamRefs params) {
    // into_statement runs at the call, so the Parse is queued now; the Bind waits inside
    // query_prepared for the server's description.
    return query_prepared(client.inner(), into_statement(client.inner(), sql), params);
}

asio::awaitable<WireResult<std::uint64_t>> execute(const Client& client, const Statement& statement,
                                                   ParamRefs params) {
    if (!client.inner()) return count_rows(refused(Error::closed()));
    return count_rows(start_execute(*client.inner(), statement, params));
}

asio::awaitable<WireResult<std::uint64_t>> execute(const Client& client, std::string_view sql, ParamRefs params) {
    return execute_prepared(client.inner(), into_statement(client.inner(), sql), params);
}

asio::awaitable<WireResult<RowStream>> query_typed_raw(const Client& client, std::string_view sql,
                                                       std::span<const BindArg> args) {
    return query_typed_raw(client.inner(), sql, args);
}

asio::awaitable<WireResult<RowStream>> query_typed_raw(std::shared_ptr<ClientInner> client, std::string_view sql,
                                                       std::span<const BindArg> args) {
    // describe_typed returns on the error before using its client, so passing nullptr is harmless;
    // args.size() only matters when comparing parameter counts.
    if (!client) return describe_typed(nullptr, Error::closed(), args.size());
    auto request = encode_query_typed(*client, sql, args);
    if (!request) return describe_typed(nullptr, std::move(request).error(), args.size());
    auto sent = client->send(RequestMessages::single(std::move(*request)));
    return describe_typed(std::move(client), std::move(sent), args.size());
}

}  // namespace zun::wire
