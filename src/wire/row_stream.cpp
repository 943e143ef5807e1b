/*
 * Turns the answer to a Bind and Execute into rows. query_bound encodes the request and
 * start_query sends it. await_bind_complete requires BindComplete as the first reply, and
 * stream_after_bind wraps the remaining responses in a RowStream tied to the statement.
 * RowStream::next then yields one Row per DataRow until ReadyForQuery, and collect_rows drains a
 * stream into a vector.
 */
#include "wire/row_stream.hpp"

#include "wire/request_encoders.hpp"
#include "wire/simple_query.hpp"

#include <variant>

namespace zun::wire {

namespace asio = boost::asio;

namespace {

// A send failure passes through unchanged. Otherwise anything but BindComplete first gives kind
// UnexpectedMessage, so next() starts on the rows.
asio::awaitable<WireResult<Responses>> await_bind_complete(WireResult<Responses> sent) {
    if (!sent) co_return std::move(sent).error();
    Responses responses = std::move(*sent);
    auto message = co_await responses.next();
    if (!message) co_return std::move(message).error();
    if (!std::holds_alternative<backend::BindComplete>(*message)) co_return Error::unexpected_message();
    co_return std::move(responses);
}

// The statement is taken by value so the coroutine frame holds its own copy; query_bound's
// reference argument may be gone by the time the awaitable runs.
asio::awaitable<WireResult<RowStream>> stream_after_bind(Statement statement,
                                                         asio::awaitable<WireResult<Responses>> started) {
    auto responses = co_await std::move(started);
    if (!responses) co_return std::move(responses).error();
    co_return RowStream(std::move(statement), std::move(*responses));
}

}  // namespace

// CommandComplete only records the affected-row count and keeps reading. The empty optional comes
// only at ReadyForQuery, so the whole answer is consumed before the stream reports its end.
asio::awaitable<WireResult<std::optional<Row>>> RowStream::next() {
    using Out = WireResult<std::optional<Row>>;
    for (;;) {
        auto message = co_await responses_.next();
        if (!message) co_return std::move(message).error();

        if (const auto* data_row = std::get_if<backend::DataRow>(&*message)) {
            std::vector<std::optional<backend::FieldRange>> ranges;
            if (auto collected = data_row->collect_ranges(ranges); !collected)
                co_return Error::parse(std::move(collected).error());
            // Row::raw_field indexes ranges by column position, so a count that differs from the
            // statement's columns is refused here.
            if (ranges.size() != statement_.columns().size())
                co_return Error::parse(
                    IoError::invalid_data("DataRow field count does not match the number of columns"));
            co_return Out(std::optional<Row>(Row(statement_, data_row->buffer(), std::move(ranges))));
        }
        if (const auto* complete = std::get_if<backend::CommandComplete>(&*message)) {
            auto rows = extract_rows_affected(complete->tag.view());
            if (!rows) co_return std::move(rows).error();
            rows_affected_ = *rows;
            continue;
        }
        if (std::holds_alternative<backend::EmptyQueryResponse>(*message) ||
            std::holds_alternative<backend::PortalSuspended>(*message))
            continue;
        if (std::holds_alternative<backend::ReadyForQuery>(*message)) co_return Out(std::optional<Row>());
        co_return Error::unexpected_message();
    }
}

asio::awaitable<WireResult<Responses>> start_query(ClientInner& client, Bytes request) {
    return await_bind_complete(client.send(RequestMessages::single(std::move(request))));
}

asio::awaitable<WireResult<RowStream>> query_bound(ClientInner& client, const Statement& statement,
                                                   ParamRefs params) {
    auto request = encode_bind_execute(client, statement, params);
    // An encoding failure is routed through both coroutines so the caller receives it by awaiting,
    // like any other error.
    if (!request) return stream_after_bind(statement, await_bind_complete(std::move(request).error()));
    return stream_after_bind(statement, start_query(client, std::move(*request)));
}

// The first error ends collection, and the rows gathered before it are dropped.
asio::awaitable<WireResult<std::vector<Row>>> collect_rows(RowStream stream) {
    std::vector<Row> rows;
    for (;;) {
        auto row = co_await stream.next();
        if (!row) co_return std::move(row).error();
        if (!*row) co_return rows;
        rows.push_back(std::move(**row));
    }
}

}  // namespace zun::wire
