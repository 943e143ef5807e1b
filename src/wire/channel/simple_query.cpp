/*
 * Turns the server's answer to one Query into SimpleQueryMessages. SimpleQueryStream pulls backend
 * messages from Responses and keeps the column names of the latest RowDescription. Each following
 * row gets those names and records its field positions within the DataRow's buffer instead of
 * copying fields. start_simple_query encodes and queues the request at once. simple_query and
 * batch_execute then return awaitables that either gather every message or only wait for
 * ReadyForQuery; failures found before sending are passed into those same awaitables.
 */
#include "wire/channel/simple_query.hpp"

#include "common/decimal.hpp"
#include "wire/channel/request_encoders.hpp"

#include <memory>
#include <string>

namespace zun::wire {

namespace asio = boost::asio;

namespace {

IoError field_count_mismatch() {
    return IoError::invalid_data("DataRow field count does not match the number of columns");
}

// Names are taken in RowDescription order, so position i of the shared vector names field i of
// every later DataRow. A malformed field list fails with kind Parse.
WireResult<SimpleColumns> column_names(const backend::RowDescription& description) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(description.len());
    auto fields = description.fields();
    backend::RowField field{};
    for (;;) {
        auto more = fields.next(field);
        if (!more) return Error::parse(std::move(more).error());
        if (!*more) break;
        names->emplace_back(field.name);
    }
    return SimpleColumns(std::move(names));
}

// Runs the stream of an already queued Query to its end.
asio::awaitable<WireResult<std::vector<SimpleQueryMessage>>> collect_started(WireResult<SimpleQueryStream> stream) {
    if (!stream) co_return std::move(stream).error();
    co_return co_await collect_simple_query_messages(std::move(*stream));
}

// Takes the send result instead of sending itself, so the request is already queued before this
// coroutine first runs. Rows, counts and empty-query responses are read and discarded until
// ReadyForQuery.
asio::awaitable<WireResult<void>> finish_batch(WireResult<Responses> started) {
    if (!started) co_return std::move(started).error();
    Responses responses = std::move(*started);
    for (;;) {
        auto message = co_await responses.next();
        if (!message) co_return std::move(message).error();
        const bool skipped = std::visit(
            [](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                return std::is_same_v<M, backend::RowDescription> || std::is_same_v<M, backend::DataRow> ||
                       std::is_same_v<M, backend::CommandComplete> ||
                       std::is_same_v<M, backend::EmptyQueryResponse>;
            },
            *message);
        if (skipped) continue;
        if (std::holds_alternative<backend::ReadyForQuery>(*message)) co_return WireResult<void>();
        co_return Error::unexpected_message();
    }
}

}  // namespace

WireResult<std::optional<std::string_view>> SimpleQueryRow::try_get(std::size_t index) const {
    using Out = WireResult<std::optional<std::string_view>>;
    // Bounds are checked against the column names, which row() has already made equal in count to
    // ranges_.
    if (index >= columns_->size()) return Error::column(std::to_string(index));
    const auto& range = ranges_[index];
    if (!range) return Out(std::optional<std::string_view>());
    // A field spans [start, end) of the kept DataRow buffer; for start 10 and end 14, the four
    // bytes from offset 10 are decoded.
    auto text = decode_utf8_text(body_.view().substr(range->start, range->end - range->start));
    if (!text) return Error::from_sql(std::make_unique<IoError>(std::move(text).error()), index);
    return Out(std::optional<std::string_view>(*text));
}

WireResult<SimpleQueryMessage> SimpleQueryStream::row(const backend::DataRow& data_row) const {
    // A DataRow before any RowDescription has no column names to pair with, so it is treated as an
    // unexpected message.
    if (!columns_) return Error::unexpected_message();
    std::vector<std::optional<backend::FieldRange>> ranges;
    if (auto collected = data_row.collect_ranges(ranges); !collected)
        return Error::parse(std::move(collected).error());
    // A row whose field count differs from its description is rejected here, which lets try_get
    // index ranges_ by any position below the column count.
    if (ranges.size() != columns_->size()) return Error::parse(field_count_mismatch());
    return SimpleQueryMessage(SimpleQueryRow(columns_, data_row.buffer(), std::move(ranges)));
}

asio::awaitable<WireResult<std::optional<SimpleQueryMessage>>> SimpleQueryStream::next() {
    using Out = WireResult<std::optional<SimpleQueryMessage>>;
    auto message = co_await responses_.next();
    if (!message) co_return std::move(message).error();

    if (const auto* description = std::get_if<backend::RowDescription>(&*message)) {
        auto names = column_names(*description);
        if (!names) co_return std::move(names).error();
        // The rows that follow share this vector; a later RowDescription in a multi-statement
        // query replaces it for the rows after it.
        columns_ = std::move(*names);
        co_return Out(std::optional<SimpleQueryMessage>(SimpleQueryMessage::RowDescription{columns_}));
    }
    if (const auto* data_row = std::get_if<backend::DataRow>(&*message)) {
        auto built = row(*data_row);
        if (!built) co_return std::move(built).error();
        co_return Out(std::optional<SimpleQueryMessage>(std::move(*built)));
    }
    if (const auto* complete = std::get_if<backend::CommandComplete>(&*message)) {
        auto rows = extract_rows_affected(complete->tag.view());
        if (!rows) co_return std::move(rows).error();
        co_return Out(std::optional<SimpleQueryMessage>(SimpleQueryMessage::CommandComplete{*rows}));
    }
    if (std::holds_alternative<backend::EmptyQueryResponse>(*message))
        co_return Out(std::optional<SimpleQueryMessage>(SimpleQueryMessage::CommandComplete{0}));
    if (std::holds_alternative<backend::ReadyForQuery>(*message)) co_return Out(std::optional<SimpleQueryMessage>());
    co_return Error::unexpected_message();
}

WireResult<std::uint64_t> extract_rows_affected(std::string_view tag) {
    auto text = decode_utf8_text(tag);
    if (!text) return Error::parse(std::move(text).error());
    // For "INSERT 0 5" the last blank precedes "5", giving 5. For "CREATE TABLE" the word "TABLE"
    // does not parse, so the count is 0. A tag with no blank is read whole.
    const std::size_t blank = text->rfind(' ');
    const std::string_view count = blank == std::string_view::npos ? *text : text->substr(blank + 1);
    return parse_unsigned<std::uint64_t>(count).value_or(0);
}

WireResult<SimpleQueryStream> start_simple_query(ClientInner& client, std::string_view sql) {
    auto request = encode_simple_query(client, sql);
    if (!request) return std::move(request).error();
    // The request is queued here, synchronously, before any awaitable exists; this is what keeps
    // requests in call order.
    auto responses = client.send(RequestMessages::single(std::move(*request)));
    if (!responses) return std::move(responses).error();
    return SimpleQueryStream(std::move(*responses));
}

asio::awaitable<WireResult<std::vector<SimpleQueryMessage>>> collect_simple_query_messages(SimpleQueryStream stream) {
    std::vector<SimpleQueryMessage> messages;
    for (;;) {
        auto message = co_await stream.next();
        if (!message) co_return std::move(message).error();
        if (!*message) co_return messages;
        messages.push_back(std::move(**message));
    }
}

asio::awaitable<WireResult<std::vector<SimpleQueryMessage>>> simple_query(ClientInner& client, std::string_view sql) {
    // start_simple_query runs now, while sql is still alive; only the reading of the answer is
    // deferred to the returned coroutine.
    return collect_started(start_simple_query(client, sql));
}

asio::awaitable<WireResult<void>> batch_execute(ClientInner& client, std::string_view sql) {
    auto request = encode_simple_query(client, sql);
    // An encoding failure is passed on as a failed send result, so the same coroutine reports it
    // when awaited.
    if (!request) return finish_batch(std::move(request).error());
    return finish_batch(client.send(RequestMessages::single(std::move(*request))));
}

asio::awaitable<WireResult<std::vector<SimpleQueryMessage>>> Client::simple_query(std::string_view sql) const {
    // A closed client still gets an awaitable, one that yields kind Closed when awaited.
    if (!inner_) return collect_started(Error::closed());
    return wire::simple_query(*inner_, sql);
}

asio::awaitable<WireResult<void>> Client::batch_execute(std::string_view sql) const {
    if (!inner_) return finish_batch(Error::closed());
    return wire::batch_execute(*inner_, sql);
}

}  // namespace zun::wire
