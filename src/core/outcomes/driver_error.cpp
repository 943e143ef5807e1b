/*
 * Turns a client error or pool failure into a DriverError that owns its text and fields. A server
 * error becomes a bracketed SQLSTATE text with detail lines, a kind picked from its SQLSTATE
 * class, and a full copy of its diagnostic fields. Any other client error becomes its formatted
 * cause chain, classed as either a conversion error or a connection failure. A pool failure also
 * takes along the foreign exception its chain carries.
 */
#include "core/outcomes/driver_error.hpp"

#include "core/outcomes/error_chain.hpp"
#include "wire/errors/db_error.hpp"
#include "wire/errors/sql_state.hpp"

#include <utility>

namespace zun::core {

namespace {

// SQLSTATE prefix of client-side conversion errors: invalid_text_representation,
// the code the server itself uses for values it cannot read.
constexpr std::string_view kConversionPrefix = "[22P02] ";

// Only the two-character class matters: "23505" gives Integrity, "42P01" Programming, "08006"
// Connection; a code shorter than two characters is Other.
DriverErrorKind kind_for_sqlstate(std::string_view code) noexcept {
    if (code.size() < 2) return DriverErrorKind::Other;
    const std::string_view cls = code.substr(0, 2);
    if (cls == "23") return DriverErrorKind::Integrity;
    if (cls == "42") return DriverErrorKind::Programming;
    if (cls == "08") return DriverErrorKind::Connection;
    return DriverErrorKind::Other;
}

std::optional<std::string> copy(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::unique_ptr<ServerErrorFields> copy_fields(const wire::DbError& db) {
    auto f = std::make_unique<ServerErrorFields>();
    f->sqlstate = std::string(db.code().code());
    f->message_primary = std::string(db.message());
    f->severity = std::string(db.severity());
    if (const auto parsed = db.parsed_severity()) {
        f->severity_nonlocalized = std::string(wire::to_string(*parsed));
    }
    f->message_detail = copy(db.detail());
    f->message_hint = copy(db.hint());
    if (const auto& position = db.position()) {
        // An original position points into the statement as sent; otherwise it belongs to an
        // internal query, which is copied with it, so internal_query is set exactly when
        // internal_position is.
        if (position->is_original()) {
            f->statement_position = std::to_string(position->position());
        } else {
            f->internal_position = std::to_string(position->position());
            f->internal_query = std::string(position->query());
        }
    }
    f->context = copy(db.where_());
    f->schema_name = copy(db.schema());
    f->table_name = copy(db.table());
    f->column_name = copy(db.column());
    f->datatype_name = copy(db.datatype());
    f->constraint_name = copy(db.constraint());
    f->source_file = copy(db.file());
    if (const auto line = db.line()) f->source_line = std::to_string(*line);
    f->source_function = copy(db.routine());
    return f;
}

DriverError server_error(const wire::DbError& db) {
    const std::string_view code = db.code().code();
    std::string text;
    // For example code 23505, message "m" and hint "h" give "[23505] m\nHINT:  h"; lines appear in
    // the fixed order DETAIL, HINT, CONSTRAINT.
    text.append("[").append(code).append("] ").append(db.message());
    if (const auto detail = db.detail()) text.append("\nDETAIL:  ").append(*detail);
    if (const auto hint = db.hint()) text.append("\nHINT:  ").append(*hint);
    if (const auto constraint = db.constraint()) text.append("\nCONSTRAINT:  ").append(*constraint);
    return DriverError{std::move(text), kind_for_sqlstate(code), copy_fields(db)};
}

bool is_conversion_error(const wire::Error& error) {
    // The two steps that report a value the driver could not convert, not a
    // broken connection.
    return error.kind() == wire::ErrorKind::ToSql || error.kind() == wire::ErrorKind::FromSql;
}

}  // namespace

DriverError driver_error_from_client(const wire::Error& error) {
    // A server error takes precedence, so only errors without one reach the chain formatting and
    // classification below.
    if (const wire::DbError* db = error.db_error()) return server_error(*db);

    std::string chain = format_error_chain({}, error.as_source());
    if (is_conversion_error(error)) {
        return DriverError{std::string(kConversionPrefix) + chain, DriverErrorKind::Other, nullptr};
    }
    // Parse or unexpected-message failures mean the byte stream itself is out of step;
    // stream_untrusted lets judge_connection mark the client broken.
    const bool untrusted =
        error.kind() == wire::ErrorKind::Parse || error.kind() == wire::ErrorKind::UnexpectedMessage;
    return DriverError{std::move(chain), DriverErrorKind::Connection, nullptr, untrusted};
}

DriverError pool_driver_error(PoolError failure) {
    DriverError error{format_error_chain("pool error", failure), DriverErrorKind::Connection, nullptr};
    error.raised = carried_foreign_exception(failure);
    return error;
}

}  // namespace zun::core
