#include "wire/statements/query.hpp"

#include "wire/statements/prepare.hpp"
#include "wire/channel/request_encoders.hpp"
#include "wire/channel/simple_query.hpp"

#include <optional>
#include <utility>
#include <variant>

namespace zun::wire {

namespace asio = boost::asio;

namespace {

asio::awaitable<WireResult<Statement>> ready(Statement statement) { co_return statement; }

asio::awaitable<WireResult<RowStream>> no_stream(Error error) { co_return error; }
asio::awaitable<WireResult<RowSet>> closed_row_set() { co_return Error::closed(); }

asio::awaitable<WireResult<std::vector<Row>>> collect_from(asio::awaitable<WireResult<RowStream>> started) {
    auto stream = co_await std::move(started);
    if (!stream) co_return std::move(stream).error();
    co_return co_await collect_rows(std::move(*stream));
}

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
    for (;;) {
        auto message = co_await responses.next();
        if (!message) co_return std::move(message).error();
        if (std::holds_alternative<backend::DataRow>(*message)) continue;
        if (const auto* complete = std::get_if<backend::CommandComplete>(&*message)) {
            auto count = extract_rows_affected(complete->tag.view());
            if (!count) co_return std::move(count).error();
            rows = *count;
            continue;
        }
        if (std::holds_alternative<backend::EmptyQueryResponse>(*message)) {
            rows = 0;
            continue;
        }
        if (std::holds_alternative<backend::ReadyForQuery>(*message)) co_return rows;
        co_return Error::unexpected_message();
    }
}

asio::awaitable<WireResult<Responses>> refused(Error error) { co_return error; }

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

asio::awaitable<WireResult<RowStream>> describe_typed(std::shared_ptr<ClientInner> client,
                                                      WireResult<Responses> sent) {
    if (!sent) co_return std::move(sent).error();
    BufferedResponses responses(std::move(*sent));
    std::vector<Column> columns;
    for (;;) {
        auto message = co_await responses.next();
        if (!message) co_return std::move(message).error();
        if (std::holds_alternative<backend::ParseComplete>(*message) ||
            std::holds_alternative<backend::BindComplete>(*message) ||
            std::holds_alternative<backend::ParameterDescription>(*message))
            continue;
        if (std::holds_alternative<backend::NoData>(*message)) break;
        if (const auto* description = std::get_if<backend::RowDescription>(&*message)) {
            auto resolved = co_await resolve_columns(client, *description, &responses);
            if (!resolved) co_return std::move(resolved).error();
            columns = std::move(*resolved);
            break;
        }
        co_return Error::unexpected_message();
    }
    co_return RowStream(Statement::unnamed({}, std::move(columns)), std::move(responses));
}

}  // namespace

asio::awaitable<WireResult<Statement>> into_statement(std::shared_ptr<ClientInner>, const Statement& statement) {
    return ready(statement);
}

asio::awaitable<WireResult<Statement>> into_statement(std::shared_ptr<ClientInner> client, std::string_view sql) {
    return prepare(std::move(client), sql, {});
}

asio::awaitable<WireResult<std::vector<Row>>> query(const Client& client, const Statement& statement,
                                                    ParamRefs params) {
    if (!client.inner()) return collect_from(no_stream(Error::closed()));
    return query_bound_rows(*client.inner(), statement, params);
}

asio::awaitable<WireResult<RowSet>> query_row_set(const Client& client, const Statement& statement,
                                                  ParamRefs params, EarlyRows* early) {
    if (!client.inner()) return closed_row_set();
    return query_bound_row_set(*client.inner(), statement, params, early);
}

asio::awaitable<WireResult<std::vector<Row>>> query(const Client& client, std::string_view sql, ParamRefs params) {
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
    const auto& inner = client.inner();
    if (!inner) return describe_typed(nullptr, Error::closed());
    auto request = encode_query_typed(*inner, sql, args);
    if (!request) return describe_typed(nullptr, std::move(request).error());
    return describe_typed(inner, inner->send(RequestMessages::single(std::move(*request))));
}

}  // namespace zun::wire
