#pragma once
// The result of one Execute of the extended protocol, row by row: each
// DataRow becomes a Row that shares the message's bytes and the statement,
// the CommandComplete tag becomes the rows-affected count, and the
// ReadyForQuery ends the stream. Also the two steps that start such a
// stream for a prepared statement.

#include "common/bytes.hpp"
#include "wire/channel/buffered_responses.hpp"
#include "wire/channel/client.hpp"
#include "wire/types/column.hpp"
#include "wire/protocol/encode_bind.hpp"
#include "wire/errors/error.hpp"
#include "wire/statements/early_rows.hpp"
#include "wire/statements/row.hpp"
#include "wire/statements/row_set.hpp"
#include "wire/types/statement.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zun::wire {

class RowStream {
public:
    // `responses` is positioned after the BindComplete (or, for a one-shot
    // query, after the result's description).
    RowStream(Statement statement, BufferedResponses responses) noexcept
        : statement_(std::move(statement)), responses_(std::move(responses)) {}
    RowStream(Statement statement, Responses responses) noexcept
        : RowStream(std::move(statement), BufferedResponses(std::move(responses))) {}

    const Statement& statement() const noexcept { return statement_; }
    // Readable before the first row.
    std::span<const Column> columns() const noexcept { return statement_.columns(); }
    // The count of the CommandComplete read so far; none before it.
    std::optional<std::uint64_t> rows_affected() const noexcept { return rows_affected_; }

    // The next row, nullopt at the end of the stream, or an error: kind Db
    // for an ErrorResponse, Parse for a DataRow that cannot be decoded or
    // whose field count is not the column count, UnexpectedMessage for any
    // message an Execute does not answer with. A row already yielded stays
    // valid after an error; the stream is not read again after one.
    boost::asio::awaitable<WireResult<std::optional<Row>>> next();

    // Appends to `out`, in order, every row that has arrived and can be
    // taken without waiting, and reads on past the messages next() would
    // pass over: true once the end of the stream is reached, false when the
    // next message has yet to arrive (next() waits for it), or next()'s
    // error, with the rows taken before it left in `out`.
    WireResult<bool> take_ready(std::vector<Row>& out);

    // Waits for the next message, which take_message() then reads; for a
    // reader that has taken what take_ready() had.
    boost::asio::awaitable<WireResult<backend::Message>> wait_message() { return responses_.next(); }

    // Reads one message as next() would: a row is appended to `out`; true
    // at the end of the stream, false when more is to come, or next()'s error.
    WireResult<bool> take_message(WireResult<backend::Message>&& message, std::vector<Row>& out);

    // The same two steps into a RowSet of this stream's statement.
    WireResult<bool> take_ready(RowSet& out);
    WireResult<bool> take_message(WireResult<backend::Message>&& message, RowSet& out);

    // Reads the stream to its end as next() would, checking each row but
    // building none: how many rows there were, or next()'s error.
    boost::asio::awaitable<WireResult<std::uint64_t>> skip_rows();

private:
    // A DataRow's fields checked as next() checks them, without a Row.
    static WireResult<void> check_data_row(std::string_view fields, std::uint16_t count, std::size_t columns);

    // What one message means to next(): a row, the end (an empty optional),
    // an error, or nothing (the stream goes on to the next message).
    std::optional<WireResult<std::optional<Row>>> on_message(WireResult<backend::Message>&& message);

    // Makes room in the full `out` before a row of `row_bytes` field bytes
    // taken from the batch being read.
    template <class Rows>
    void reserve_for_batch(Rows& out, std::size_t row_bytes) const;
    // Appends the row of DataRow field data `fields` announcing `count`
    // fields, kept alive by `keeper`, to a statement of `columns` columns:
    // false, or next()'s Parse errors.
    WireResult<bool> push_data_row(RowSet& out, std::string_view fields, std::uint16_t count, std::size_t columns,
                                   const Bytes& keeper);


    Statement statement_;
    BufferedResponses responses_;
    std::optional<std::uint64_t> rows_affected_;
};

// Queues an encoded Bind, Execute and Sync at once, then waits for the
// BindComplete: the answer positioned after it, kind Db when the server
// refused the Bind, UnexpectedMessage for anything else, Closed when the
// connection is gone.
boost::asio::awaitable<WireResult<Responses>> start_query(ClientInner& client, Bytes request);

// Encodes Bind (the unnamed portal, every result column in binary),
// Execute and Sync for the statement and values and queues them before
// returning; encoding failures (kind Parameters, ToSql, Encode) are returned
// by the awaitable with nothing sent. `params` need not outlive the call.
boost::asio::awaitable<WireResult<RowStream>> query_bound(ClientInner& client, const Statement& statement,
                                                          ParamRefs params);

// Every row of the stream in arrival order, or its first error (the rows
// gathered so far are dropped).
boost::asio::awaitable<WireResult<std::vector<Row>>> collect_rows(RowStream stream);

// Takes every row of `stream` into `rows`, in arrival order: true at the
// end of the stream, or its first error. `stream` and `rows` must outlive
// the awaitable.
boost::asio::awaitable<WireResult<bool>> collect_rows_into(RowStream& stream, std::vector<Row>& rows);

// As collect_rows_into, into a RowSet of the stream's statement. With
// `early`, which must outlive the awaitable, the rows gathered so far are
// offered to it whenever the rest has yet to arrive; `rows` then holds only
// what it left.
boost::asio::awaitable<WireResult<bool>> collect_rows_into(RowStream& stream, RowSet& rows,
                                                           EarlyRows* early = nullptr);

// query_bound followed by collect_rows, in one step: every row of the
// statement's result, or the first error.
boost::asio::awaitable<WireResult<std::vector<Row>>> query_bound_rows(ClientInner& client, const Statement& statement,
                                                                      ParamRefs params);

// As query_bound_rows, every row in one RowSet, or, with `early` (which
// must outlive the awaitable), the rows `early` did not take.
boost::asio::awaitable<WireResult<RowSet>> query_bound_row_set(ClientInner& client, const Statement& statement,
                                                               ParamRefs params, EarlyRows* early = nullptr);

}  // namespace zun::wire
