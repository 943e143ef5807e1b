/*
 * Builds QueryOutcome values from driver errors, pool failures and result descriptions. It also
 * lets a failed operation mark its connection broken when the error says the protocol stream can
 * no longer be trusted.
 */
#include "core/outcomes/query_outcome.hpp"

namespace zun::core {

std::vector<ColumnEntry> column_entries(std::span<const wire::Column> columns) {
    std::vector<ColumnEntry> entries;
    // Reserving once, for one entry per column, keeps push_back from reallocating.
    entries.reserve(columns.size());
    for (const wire::Column& column : columns) {
        entries.push_back(ColumnEntry{std::string(column.name()), column.type().oid(), column.type_modifier()});
    }
    return entries;
}

QueryOutcome error_outcome(std::string message, DriverErrorKind kind) {
    return QueryOutcome::Error{DriverError{std::move(message), kind, nullptr}};
}

QueryOutcome cancelled_outcome() { return error_outcome(std::string(kCancelledMessage), DriverErrorKind::Connection); }

QueryOutcome client_error_outcome(wire::Error error) {
    return QueryOutcome::Error{driver_error_from_client(error)};
}

QueryOutcome&& judge_connection(const wire::Client& client, QueryOutcome&& outcome) noexcept {
    if (const auto* failed = outcome.get_if<QueryOutcome::Error>(); failed && failed->error.stream_untrusted)
        client.mark_broken();
    return std::move(outcome);
}

QueryOutcome pool_error(PoolError failure) {
    return QueryOutcome::Error{pool_driver_error(std::move(failure))};
}

}  // namespace zun::core
