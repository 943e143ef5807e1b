#pragma once
// The fields of one ErrorResponse or NoticeResponse, parsed from the message
// body. A DbError is the cause of a client Error of kind Db and ends the cause
// chain: it has no source of its own.

#include "common/error_source.hpp"
#include "common/result.hpp"
#include "wire/errors/io_error.hpp"
#include "wire/errors/sql_state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zun::wire {

// The non-localised severity (field V), in the server's order.
enum class ParsedSeverity : std::uint8_t {
    Panic,
    Fatal,
    Error,
    Warning,
    Notice,
    Debug,
    Info,
    Log,
};

// The wire word: "PANIC", "FATAL", "ERROR", "WARNING", "NOTICE", "DEBUG",
// "INFO" or "LOG".
std::string_view to_string(ParsedSeverity severity) noexcept;

// Where in a query the error was found: a 1-based character position in the
// statement the client sent (Original), or in a query the server generated
// internally, whose text comes along (Internal).
class DbErrorPosition {
public:
    enum class Kind : std::uint8_t { Original, Internal };

    static DbErrorPosition original(std::uint32_t position) {
        return DbErrorPosition(Kind::Original, position, {});
    }
    static DbErrorPosition internal(std::uint32_t position, std::string query) {
        return DbErrorPosition(Kind::Internal, position, std::move(query));
    }

    Kind kind() const noexcept { return kind_; }
    bool is_original() const noexcept { return kind_ == Kind::Original; }
    bool is_internal() const noexcept { return kind_ == Kind::Internal; }
    std::uint32_t position() const noexcept { return position_; }
    // The internal query; empty for an Original position.
    std::string_view query() const noexcept { return query_; }

    friend bool operator==(const DbErrorPosition&, const DbErrorPosition&) = default;

private:
    DbErrorPosition(Kind kind, std::uint32_t position, std::string query)
        : kind_(kind), position_(position), query_(std::move(query)) {}

    Kind kind_;
    std::uint32_t position_;
    std::string query_;
};

class DbError final : public ErrorSource {
public:
    // Builds a DbError from the field list of an ErrorResponse or
    // NoticeResponse (the message body after the length word), or fails with
    // the reason the body is malformed.
    static Result<DbError, IoError> parse(std::string_view body);

    std::string_view severity() const noexcept { return severity_; }
    std::optional<ParsedSeverity> parsed_severity() const noexcept { return parsed_severity_; }
    const SqlState& code() const noexcept { return code_; }
    std::string_view message() const noexcept { return message_; }
    std::optional<std::string_view> detail() const noexcept { return view(detail_); }
    std::optional<std::string_view> hint() const noexcept { return view(hint_); }
    const std::optional<DbErrorPosition>& position() const noexcept { return position_; }
    std::optional<std::string_view> where_() const noexcept { return view(where_field_); }
    std::optional<std::string_view> schema() const noexcept { return view(schema_); }
    std::optional<std::string_view> table() const noexcept { return view(table_); }
    std::optional<std::string_view> column() const noexcept { return view(column_); }
    std::optional<std::string_view> datatype() const noexcept { return view(datatype_); }
    std::optional<std::string_view> constraint() const noexcept { return view(constraint_); }
    std::optional<std::string_view> file() const noexcept { return view(file_); }
    std::optional<std::uint32_t> line() const noexcept { return line_; }
    std::optional<std::string_view> routine() const noexcept { return view(routine_); }

    // "<severity>: <message>", then "\nDETAIL: <detail>" and "\nHINT: <hint>"
    // when present.
    std::string to_string() const override;

private:
    struct Fields;
    explicit DbError(Fields&& fields);

    static std::optional<std::string_view> view(const std::optional<std::string>& text) noexcept {
        if (!text) return std::nullopt;
        return std::string_view(*text);
    }

    std::string severity_;
    std::optional<ParsedSeverity> parsed_severity_;
    SqlState code_;
    std::string message_;
    std::optional<std::string> detail_;
    std::optional<std::string> hint_;
    std::optional<DbErrorPosition> position_;
    std::optional<std::string> where_field_;
    std::optional<std::string> schema_;
    std::optional<std::string> table_;
    std::optional<std::string> column_;
    std::optional<std::string> datatype_;
    std::optional<std::string> constraint_;
    std::optional<std::string> file_;
    std::optional<std::uint32_t> line_;
    std::optional<std::string> routine_;
};

}  // namespace zun::wire
