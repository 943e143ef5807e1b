/*
 * Turns the server's answer to a Bind, Execute and Sync into rows, read one at a time or gathered
 * into a std::vector<Row> or a RowSet. Each entry point first waits for BindComplete, marking a
 * database error there as a refused Bind, and then hands the Responses to a RowStream. The stream
 * takes DataRows already buffered in the current batch without suspending. Every other message
 * goes through on_message, which records the affected-row count and treats ReadyForQuery as the
 * end. Collecting into a RowSet checks each row without building a FieldTable, and before each
 * wait it may pass the rows gathered so far to an EarlyRows.
 */
#include "wire/statements/row_stream.hpp"

#include "wire/channel/request_encoders.hpp"
#include "wire/channel/simple_query.hpp"

#include <algorithm>
#include <variant>

namespace zun::wire {

namespace asio = boost::asio;

namespace {

// The first message of a Bind's answer when it is an error: the server's
// refusal of the Bind itself, which the error carries so that its handler
// knows nothing of the statement ran.
Error refusal_of_bind(Error error) noexcept {
    // Only database errors are marked; errors of other kinds pass through unchanged.
    if (error.kind() == ErrorKind::Db) error.mark_refused_bind();
    return error;
}

asio::awaitable<WireResult<Responses>> await_bind_complete(WireResult<Responses> sent) {
    if (!sent) co_return std::move(sent).error();
    Responses responses = std::move(*sent);
    auto message = co_await responses.next();
    if (!message) co_return refusal_of_bind(std::move(message).error());
    // The first reply must be BindComplete; any other message in that place is reported as
    // unexpected.
    if (!std::holds_alternative<backend::BindComplete>(*message)) co_return Error::unexpected_message();
    co_return std::move(responses);
}

// Takes the statement by value because the coroutine frame outlives the caller's reference.
asio::awaitable<WireResult<RowStream>> stream_after_bind(Statement statement,
                                                         asio::awaitable<WireResult<Responses>> started) {
    auto responses = co_await std::move(started);
    if (!responses) co_return std::move(responses).error();
    co_return RowStream(std::move(statement), std::move(*responses));
}

}  // namespace

template <class Rows>
void RowStream::reserve_for_batch(Rows& out, std::size_t row_bytes) const {
    // Room for as many more rows as the rest of the batch holds if they are
    // the size of the one in hand (its 7 header bytes included), growing at
    // least geometrically, so that a result arriving in a few large batches
    // is not moved row by row through every doubling.
    const std::size_t expected = responses_.batch_bytes() / (row_bytes + 7) + 1;
    // With 70,000 bytes left in the batch and a 93-byte row, expected is 70000/100+1 = 701; a full
    // vector of 1,000 rows then reserves max(1701, 2000) = 2000.
    out.reserve(std::max(out.size() + expected, out.capacity() * 2));
}

// No value means the message neither yields a row nor ends the result, so the caller keeps
// reading; a value holds a row, an error, or an empty optional at ReadyForQuery.
std::optional<WireResult<std::optional<Row>>> RowStream::on_message(WireResult<backend::Message>&& message) {
    using Out = WireResult<std::optional<Row>>;
    if (!message) return Out(std::move(message).error());
    if (auto* data_row = std::get_if<backend::DataRow>(&*message)) {
        const std::uint16_t count = data_row->len();
        // The row keeps the buffer taken from the message, so it does not depend on the message
        // afterwards.
        auto row = Row::from_data_row(statement_, data_row->take_buffer(), count);
        if (!row) return Out(std::move(row).error());
        return Out(std::optional<Row>(std::move(*row)));
    }
    if (const auto* complete = std::get_if<backend::CommandComplete>(&*message)) {
        auto rows = extract_rows_affected(complete->tag.view());
        if (!rows) return Out(std::move(rows).error());
        // The count is kept, but the result is not over until ReadyForQuery, which follows the
        // Sync.
        rows_affected_ = *rows;
        return std::nullopt;
    }
    // Neither message carries a row or ends the stream, so reading goes on.
    if (std::holds_alternative<backend::EmptyQueryResponse>(*message) ||
        std::holds_alternative<backend::PortalSuspended>(*message))
        return std::nullopt;
    // An empty optional tells the caller that no rows remain.
    if (std::holds_alternative<backend::ReadyForQuery>(*message)) return Out(std::optional<Row>());
    return Out(Error::unexpected_message());
}

asio::awaitable<WireResult<std::optional<Row>>> RowStream::next() {
    using Out = WireResult<std::optional<Row>>;
    for (;;) {
        Bytes fields;
        std::uint16_t count = 0;
        // Rows still inside the current batch are taken first, without suspending.
        if (responses_.take_data_row(fields, count)) {
            auto row = Row::from_data_row(statement_, std::move(fields), count);
            if (!row) co_return std::move(row).error();
            co_return Out(std::optional<Row>(std::move(*row)));
        }
        std::optional<WireResult<backend::Message>> message = responses_.try_next();
        // Suspends only when try_next has nothing ready.
        if (!message) message.emplace(co_await responses_.next());
        if (auto out = on_message(std::move(*message))) co_return std::move(*out);
    }
}

WireResult<bool> RowStream::take_ready(std::vector<Row>& out) {
    const std::size_t columns = statement_.columns().size();
    for (;;) {
        Bytes fields;
        std::uint16_t count = 0;
        while (responses_.take_data_row(fields, count)) {
            // Grows only when full, so reserve_for_batch does not run for each row.
            if (out.size() == out.capacity()) reserve_for_batch(out, fields.size());
            // As Row::from_data_row, with the row built in place.
            FieldTable table(count, fields.size());
            // Same checks in the same order as Row::from_data_row.
            if (!Row::parse_fields(fields.view(), table)) return Error::parse(Row::field_error(fields.view(), count));
            if (count != columns)
                return Error::parse(
                    IoError::invalid_data("DataRow field count does not match the number of columns"));
            out.emplace_back(statement_, std::move(fields), std::move(table));
        }
        std::optional<WireResult<backend::Message>> message = responses_.try_next();
        // The batch is used up and no message is buffered: false tells the caller to wait for
        // more.
        if (!message) return false;
        auto ended = take_message(std::move(*message), out);
        // Stops on an error or at the end; otherwise loops back to take any rows that followed the
        // message.
        if (!ended || *ended) return ended;
    }
}

// Maps one on_message step onto the vector: no step means go on (false), a row is appended
// (false), and an empty row is the end (true).
WireResult<bool> RowStream::take_message(WireResult<backend::Message>&& message, std::vector<Row>& out) {
    std::optional<WireResult<std::optional<Row>>> step = on_message(std::move(message));
    if (!step) return false;
    if (!*step) return std::move(*step).error();
    if (!**step) return true;
    out.push_back(std::move(***step));
    return false;
}

WireResult<void> RowStream::check_data_row(std::string_view fields, std::uint16_t count, std::size_t columns) {
    // Walks the fields without recording their positions, since a RowSet keeps only where each row
    // begins.
    if (!Row::fields_parse(fields, count)) return Error::parse(Row::field_error(fields, count));
    if (count != columns)
        return Error::parse(IoError::invalid_data("DataRow field count does not match the number of columns"));
    return {};
}

WireResult<bool> RowStream::push_data_row(RowSet& out, std::string_view fields, std::uint16_t count,
                                          std::size_t columns, const Bytes& keeper) {
    if (out.size() == out.capacity()) reserve_for_batch(out, fields.size());
    if (auto checked = check_data_row(fields, count, columns); !checked) return std::move(checked).error();
    // The set keeps only where the row's fields begin; keeper keeps the buffer holding them.
    out.push(fields, keeper);
    return false;
}

// Counts the rows without keeping them, still checking each one, so a malformed row fails here as
// it would when collected.
asio::awaitable<WireResult<std::uint64_t>> RowStream::skip_rows() {
    const std::size_t columns = statement_.columns().size();
    std::uint64_t skipped = 0;
    for (;;) {
        std::string_view fields;
        std::uint16_t count = 0;
        const Bytes* keeper = nullptr;
        while (responses_.take_batch_data_row(fields, count, keeper)) {
            if (auto checked = check_data_row(fields, count, columns); !checked) co_return std::move(checked).error();
            ++skipped;
        }
        std::optional<WireResult<backend::Message>> message = responses_.try_next();
        if (!message) message.emplace(co_await responses_.next());
        if (*message) {
            // A DataRow outside a batch is checked and counted here, before on_message would build
            // a Row from it.
            if (auto* data_row = std::get_if<backend::DataRow>(&**message)) {
                const std::uint16_t row_count = data_row->len();
                const Bytes row = data_row->take_buffer();
                if (auto checked = check_data_row(row.view(), row_count, columns); !checked)
                    co_return std::move(checked).error();
                ++skipped;
                continue;
            }
        }
        std::optional<WireResult<std::optional<Row>>> step = on_message(std::move(*message));
        // Messages that neither yield a row nor end the result, such as CommandComplete, continue
        // the loop.
        if (!step) continue;
        if (!*step) co_return std::move(*step).error();
        // on_message yields rows for DataRows alone, taken above: this is the end.
        co_return skipped;
    }
}

// Same loop as the vector form, but rows stay in their batch buffers, and each keeper holds its
// buffer.
WireResult<bool> RowStream::take_ready(RowSet& out) {
    const std::size_t columns = statement_.columns().size();
    for (;;) {
        std::string_view fields;
        std::uint16_t count = 0;
        const Bytes* keeper = nullptr;
        while (responses_.take_batch_data_row(fields, count, keeper)) {
            auto pushed = push_data_row(out, fields, count, columns, *keeper);
            if (!pushed) return pushed;
        }
        std::optional<WireResult<backend::Message>> message = responses_.try_next();
        if (!message) return false;
        auto ended = take_message(std::move(*message), out);
        if (!ended || *ended) return ended;
    }
}

WireResult<bool> RowStream::take_message(WireResult<backend::Message>&& message, RowSet& out) {
    if (message) {
        if (auto* data_row = std::get_if<backend::DataRow>(&*message)) {
            const std::uint16_t count = data_row->len();
            // This DataRow holds its own buffer, so the buffer serves as its own keeper.
            const Bytes fields = data_row->take_buffer();
            return push_data_row(out, fields.view(), count, statement_.columns().size(), fields);
        }
    }
    std::optional<WireResult<std::optional<Row>>> step = on_message(std::move(message));
    if (!step) return false;
    if (!*step) return std::move(*step).error();
    // on_message yields rows for DataRows alone, taken above.
    return true;
}

// Sends one encoded request and waits for BindComplete before any row is read.
asio::awaitable<WireResult<Responses>> start_query(ClientInner& client, Bytes request) {
    return await_bind_complete(client.send(RequestMessages::single(std::move(request))));
}

asio::awaitable<WireResult<RowStream>> query_bound(ClientInner& client, const Statement& statement,
                                                   ParamRefs params) {
    auto request = encode_bind_execute(client, statement, params);
    // An encoding error takes the same path as a failed send, so the caller gets it as the awaited
    // result.
    if (!request) return stream_after_bind(statement, await_bind_complete(std::move(request).error()));
    return stream_after_bind(statement, start_query(client, std::move(*request)));
}

namespace {

// Before a wait for more of the result, the rows gathered so far go to
// `early` when there is one to take them.
void offer_early(EarlyRows* early, RowSet& rows, const Statement& statement) {
    // Nothing is offered when there is no receiver or no rows have been gathered yet.
    if (early == nullptr || rows.empty()) return;
    // If take() accepts the rows, an empty set for the same statement replaces them; otherwise
    // they stay and the set keeps growing.
    if (early->take(rows)) rows = RowSet(statement);
}
// Rows that each hold their own buffer are never handed on.
void offer_early(EarlyRows* /*early*/, std::vector<Row>& /*rows*/, const Statement& /*statement*/) {}

template <class Rows>
asio::awaitable<WireResult<bool>> take_all_rows(RowStream& stream, Rows& rows, EarlyRows* early = nullptr) {
    for (;;) {
        // Whole batches are taken at once; only the wait for the next one
        // suspends.
        auto ended = stream.take_ready(rows);
        // True means ReadyForQuery arrived; an error also ends the loop; false means the batch ran
        // dry.
        if (!ended || *ended) co_return ended;
        offer_early(early, rows, stream.statement());
        // The only point where collection suspends.
        auto message = co_await stream.wait_message();
        // The awaited message may be a DataRow, which take_message appends, or the end of the
        // result.
        ended = stream.take_message(std::move(message), rows);
        if (!ended || *ended) co_return ended;
    }
}

}  // namespace

asio::awaitable<WireResult<bool>> collect_rows_into(RowStream& stream, std::vector<Row>& rows) {
    return take_all_rows(stream, rows);
}

asio::awaitable<WireResult<bool>> collect_rows_into(RowStream& stream, RowSet& rows, EarlyRows* early) {
    return take_all_rows(stream, rows, early);
}

// Only the rows are returned; the affected-row count stays in the stream.
asio::awaitable<WireResult<std::vector<Row>>> collect_rows(RowStream stream) {
    std::vector<Row> rows;
    auto ended = co_await collect_rows_into(stream, rows);
    if (!ended) co_return std::move(ended).error();
    co_return rows;
}

namespace {

// The rows of an Execute whose Bind, Execute and Sync went out as `sent`,
// into an empty Rows for `statement`.
template <class Rows>
asio::awaitable<WireResult<Rows>> rows_after_bind(Statement statement, Rows rows, WireResult<Responses> sent,
                                                  EarlyRows* early = nullptr) {
    if (!sent) co_return std::move(sent).error();
    Responses responses = std::move(*sent);
    // Avoids suspending when BindComplete is already buffered in the batch.
    std::optional<WireResult<backend::Message>> message = responses.next_in_batch();
    if (!message) message.emplace(co_await responses.next());
    if (!*message) co_return refusal_of_bind(std::move(*message).error());
    if (!std::holds_alternative<backend::BindComplete>(**message)) co_return Error::unexpected_message();
    RowStream stream(std::move(statement), std::move(responses));
    auto ended = co_await take_all_rows(stream, rows, early);
    if (!ended) co_return std::move(ended).error();
    co_return std::move(rows);
}

}  // namespace

asio::awaitable<WireResult<RowSet>> query_bound_row_set(ClientInner& client, const Statement& statement,
                                                        ParamRefs params, EarlyRows* early) {
    auto request = encode_bind_execute(client, statement, params);
    // When encoding fails nothing is sent, so early is not passed.
    if (!request) return rows_after_bind(statement, RowSet(statement), std::move(request).error());
    return rows_after_bind(statement, RowSet(statement), client.send(RequestMessages::single(std::move(*request))),
                           early);
}

asio::awaitable<WireResult<std::vector<Row>>> query_bound_rows(ClientInner& client, const Statement& statement,
                                                               ParamRefs params) {
    auto request = encode_bind_execute(client, statement, params);
    if (!request) return rows_after_bind(statement, std::vector<Row>(), std::move(request).error());
    return rows_after_bind(statement, std::vector<Row>(),
                           client.send(RequestMessages::single(std::move(*request))));
}

}  // namespace zun::wire
