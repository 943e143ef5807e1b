/*
 * Asks a pooled connection for server_version_num with a simple query and keeps the last
 * first-column value that parses as a signed 64-bit decimal. A failed query is judged against the
 * connection, and its checkout is settled before the failure is returned. Otherwise the checkout
 * is released at the end of its block, before the outcome is built.
 */
#include "core/operations/server_version.hpp"

#include "core/pool/settle_failed_checkout.hpp"
#include "wire/channel/client.hpp"
#include "wire/channel/simple_query.hpp"

#include <charconv>
#include <string>
#include <utility>

namespace zun::core {

std::optional<std::int64_t> parse_version_number(std::string_view text) noexcept {
    bool negative = false;
    // Only one sign is stripped, so "+-5" fails the digit check below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parsed with its sign, so that the most negative value is in range.
    std::string signed_text = negative ? "-" : "";
    signed_text.append(text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // Overflow gives result_out_of_range, so "99999999999999999999" yields nothing.
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

boost::asio::awaitable<QueryOutcome> server_version(Pool pool, std::shared_ptr<CancelCell> cell) {
    std::optional<std::int64_t> version;
    {
        auto checkout = co_await pool.get();
        if (!checkout) co_return pool_error(std::move(checkout).error());
        // Cancelled while it waited for the checkout: nothing is sent, and
        // the connection goes back untouched.
        if (cell && give_up_on_cancel(*cell, checkout->give_up_ticket())) co_return cancelled_outcome();
        auto messages = co_await checkout->client().simple_query("SHOW server_version_num");
        if (!messages) {
            QueryOutcome failed =
                judge_connection(checkout->client(), client_error_outcome(std::move(messages).error()));
            co_await settle_failed_checkout(*checkout);
            co_return failed;
        }
        for (const wire::SimpleQueryMessage& message : *messages) {
            const wire::SimpleQueryRow* row = message.as_row();
            // Rows with no column, or with a null first field, are skipped, and a later row that
            // parses replaces an earlier one.
            if (row == nullptr || row->empty()) continue;
            auto field = row->try_get(0);
            if (!field || !*field) continue;
            if (auto parsed = parse_version_number(**field)) version = parsed;
        }
    }
    if (!version) co_return error_outcome(std::string(kNoVersionFound), DriverErrorKind::Other);
    co_return QueryOutcome::Version{*version};
}

}  // namespace zun::core
