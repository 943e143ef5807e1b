#pragma once
// The error of a failed driver operation, in the form that crosses from the
// runtime threads to Python: a finished text, a one-byte kind that picks the
// Python exception class, and, for an error the server reported, a copy of
// its diagnostic fields for the exception's `pg_diag`. A DriverError owns all
// it carries, so the client error or pool failure it was made from can be
// released at once.

#include "common/foreign_exception.hpp"
#include "core/pool/pool_error.hpp"
#include "wire/errors/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zun::core {

// One byte; the Python side raises ValueError for Integrity, ConnectionError
// for Connection and RuntimeError for everything else (values above Other
// included, though nothing here produces them).
enum class DriverErrorKind : std::uint8_t {
    // SQLSTATE class 23.
    Integrity = 0,
    // SQLSTATE class 42; a transaction or COPY object used after its end.
    Programming = 1,
    // SQLSTATE class 08; every client failure that is not a conversion
    // error: pool, cancellation, unexpected task failures.
    Connection = 2,
    // Any other server error; conversion and decoding errors ("[22P02] ");
    // "no version found".
    Other = 3,
};

// The server's error fields, copied out of the DbError so that they outlive
// it. Each member is named after the `pg_diag` key it fills; the members are
// declared in the order in which the keys are presented.
struct ServerErrorFields {
    std::string sqlstate;
    std::string message_primary;
    std::string severity;  // as sent, possibly localised
    std::optional<std::string> severity_nonlocalized;  // only when the server sent V
    std::optional<std::string> message_detail;
    std::optional<std::string> message_hint;
    std::optional<std::string> statement_position;  // decimal
    std::optional<std::string> internal_position;   // decimal
    std::optional<std::string> internal_query;      // exactly when internal_position
    std::optional<std::string> context;
    std::optional<std::string> schema_name;
    std::optional<std::string> table_name;
    std::optional<std::string> column_name;
    std::optional<std::string> datatype_name;
    std::optional<std::string> constraint_name;
    std::optional<std::string> source_file;
    std::optional<std::string> source_line;  // decimal
    std::optional<std::string> source_function;

    static constexpr std::size_t kFieldCount = 18;

    // Calls `visit(key, value)` for the eighteen fields in order; `value` is
    // nullopt for an absent field.
    template <class Visit>
    void for_each(Visit&& visit) const {
        auto opt = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
            if (!v) return std::nullopt;
            return std::string_view(*v);
        };
        visit(std::string_view("sqlstate"), std::optional<std::string_view>(sqlstate));
        visit(std::string_view("message_primary"), std::optional<std::string_view>(message_primary));
        visit(std::string_view("severity"), std::optional<std::string_view>(severity));
        visit(std::string_view("severity_nonlocalized"), opt(severity_nonlocalized));
        visit(std::string_view("message_detail"), opt(message_detail));
        visit(std::string_view("message_hint"), opt(message_hint));
        visit(std::string_view("statement_position"), opt(statement_position));
        visit(std::string_view("internal_position"), opt(internal_position));
        visit(std::string_view("internal_query"), opt(internal_query));
        visit(std::string_view("context"), opt(context));
        visit(std::string_view("schema_name"), opt(schema_name));
        visit(std::string_view("table_name"), opt(table_name));
        visit(std::string_view("column_name"), opt(column_name));
        visit(std::string_view("datatype_name"), opt(datatype_name));
        visit(std::string_view("constraint_name"), opt(constraint_name));
        visit(std::string_view("source_file"), opt(source_file));
        visit(std::string_view("source_line"), opt(source_line));
        visit(std::string_view("source_function"), opt(source_function));
    }
};

// The name the value-conversion side uses for the same record.
using ServerDiagnostics = ServerErrorFields;

struct DriverError {
    std::string message;  // complete: prefixes and causes already in it
    DriverErrorKind kind = DriverErrorKind::Connection;
    // Present only when the failure is an error the server reported. Held
    // behind a pointer: the fields are large and most errors have none.
    std::unique_ptr<ServerErrorFields> server_fields;
    // The connection's stream broke the protocol (a malformed or unexpected
    // message): the connection it happened on must not be used again.
    bool stream_untrusted = false;
    // An exception of the user's own code (a credential provider's interrupt
    // or exit request) to raise as it is instead of the text.
    ForeignExceptionPtr raised = nullptr;
};

// The DriverError for a client error, which is only read. A server error
// reads "[SQLSTATE] message" with DETAIL, HINT and CONSTRAINT lines when
// present, its kind taken from the SQLSTATE class, and carries the server's
// fields. Any other error reads its cause chain; a parameter that cannot be
// encoded or a column that cannot be read is a conversion error, prefixed
// "[22P02] " and of kind Other, everything else is of kind Connection.
DriverError driver_error_from_client(const wire::Error& error);

// The DriverError for a failed pool checkout: "pool error: " and the
// failure's cause chain, kind Connection, no server fields; raising the
// exception of the user's code that the chain carries, if any (a
// provider's escape in the forced refresh run for this checkout).
DriverError pool_driver_error(PoolError failure);

}  // namespace zun::core
