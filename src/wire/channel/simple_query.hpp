#pragma once
// The simple-query protocol: one Query message whose text may hold several
// statements, no parameters, every result in text form. Used for transaction
// control, the server version query, connection release and multi-statement
// DDL, which the extended protocol refuses.

#include "common/bytes.hpp"
#include "wire/protocol/backend_message.hpp"
#include "wire/channel/client.hpp"
#include "wire/errors/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zun::wire {

// The column names of one RowDescription, shared by every row that follows it.
using SimpleColumns = std::shared_ptr<const std::vector<std::string>>;

// One text row. It keeps the DataRow's bytes and the position of each field
// within them; nothing is copied until a field is asked for.
class SimpleQueryRow {
public:
    // `ranges` has one entry per column.
    SimpleQueryRow(SimpleColumns columns, Bytes body, std::vector<std::optional<backend::FieldRange>> ranges) noexcept
        : columns_(std::move(columns)), body_(std::move(body)), ranges_(std::move(ranges)) {}

    std::span<const std::string> columns() const noexcept { return *columns_; }
    std::size_t len() const noexcept { return ranges_.size(); }
    bool empty() const noexcept { return ranges_.empty(); }

    // The field as text; none for NULL. Kind Column (named by the position
    // in decimal) for a position past the last column, kind FromSql for bytes
    // that are not UTF-8. The column's type is not looked at.
    WireResult<std::optional<std::string_view>> try_get(std::size_t index) const;

private:
    SimpleColumns columns_;
    Bytes body_;
    std::vector<std::optional<backend::FieldRange>> ranges_;
};

class SimpleQueryMessage {
public:
    struct CommandComplete {
        std::uint64_t rows;
    };
    struct RowDescription {
        SimpleColumns columns;
    };

    SimpleQueryMessage(SimpleQueryRow row) noexcept : v_(std::move(row)) {}
    SimpleQueryMessage(CommandComplete complete) noexcept : v_(complete) {}
    SimpleQueryMessage(RowDescription description) noexcept : v_(std::move(description)) {}

    const SimpleQueryRow* as_row() const noexcept { return std::get_if<SimpleQueryRow>(&v_); }
    const CommandComplete* as_command_complete() const noexcept { return std::get_if<CommandComplete>(&v_); }
    const RowDescription* as_row_description() const noexcept { return std::get_if<RowDescription>(&v_); }

private:
    std::variant<SimpleQueryRow, CommandComplete, RowDescription> v_;
};

// The answer of one Query, turned into SimpleQueryMessages.
class SimpleQueryStream {
public:
    explicit SimpleQueryStream(Responses responses) noexcept : responses_(std::move(responses)) {}

    // The next message; nullopt at the ReadyForQuery that ends the answer.
    // After an error the stream must not be used again.
    boost::asio::awaitable<WireResult<std::optional<SimpleQueryMessage>>> next();

private:
    WireResult<SimpleQueryMessage> row(const backend::DataRow& data_row) const;

    Responses responses_;
    SimpleColumns columns_;
};

// The rows-affected count of a CommandComplete tag: its last blank-separated
// word read as an unsigned 64-bit decimal, 0 when that word is not one. Kind
// Parse for a tag that is not UTF-8.
WireResult<std::uint64_t> extract_rows_affected(std::string_view tag);

// Encodes the Query and queues it at once.
WireResult<SimpleQueryStream> start_simple_query(ClientInner& client, std::string_view sql);

// Reads the stream to its end; the first error drops what was gathered.
boost::asio::awaitable<WireResult<std::vector<SimpleQueryMessage>>> collect_simple_query_messages(
    SimpleQueryStream stream);

// Both queue the request before the returned awaitable first runs, so
// requests leave in the order of these calls, and `sql` need not outlive the
// call.
boost::asio::awaitable<WireResult<std::vector<SimpleQueryMessage>>> simple_query(ClientInner& client,
                                                                                 std::string_view sql);
// Waits for the end of the answer and ignores rows and counts.
boost::asio::awaitable<WireResult<void>> batch_execute(ClientInner& client, std::string_view sql);

}  // namespace zun::wire
