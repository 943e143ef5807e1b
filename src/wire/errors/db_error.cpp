/*
 * Turns the field list of an ErrorResponse or NoticeResponse into a DbError. parse walks the body
 * as pairs of a type byte and a zero-terminated value, ended by a lone zero byte. It stores each
 * recognised field in a Fields record, then checks that the S, C and M fields are present and
 * settles the position. The private constructor then moves the record's contents into the DbError.
 * Text values pass through decode_value, numbers through parse_unsigned, and the V word through
 * severity_from_word, while unknown types are skipped.
 */
#include "wire/errors/db_error.hpp"

#include "common/decimal.hpp"
#include "common/utf8.hpp"

#include <array>

namespace zun::wire {

namespace {

// The order must match the ParsedSeverity enumerators, because both directions convert by index
// cast: index 3, "WARNING", is ParsedSeverity::Warning.
constexpr std::array<std::string_view, 8> kSeverityWords = {
    "PANIC", "FATAL", "ERROR", "WARNING", "NOTICE", "DEBUG", "INFO", "LOG",
};

// The match is exact and case-sensitive, so "error" or "ERROR " yields nullopt, which parse turns
// into an invalid_input failure.
std::optional<ParsedSeverity> severity_from_word(std::string_view word) noexcept {
    for (std::size_t i = 0; i < kSeverityWords.size(); ++i) {
        if (kSeverityWords[i] == word) return static_cast<ParsedSeverity>(i);
    }
    return std::nullopt;
}

// Server texts are meant to be UTF-8, but a server in another client encoding
// or a corrupted message must still yield a readable error rather than none.
std::string decode_value(std::string_view bytes) {
    // Valid bytes are copied unchanged; any other text is rebuilt by utf8_lossy instead, so a bad
    // byte never fails the whole parse.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return utf8_lossy(bytes);
}

}  // namespace

// There is no range check: the argument must be one of the eight enumerators, since it indexes the
// eight-entry table directly.
std::string_view to_string(ParsedSeverity severity) noexcept {
    return kSeverityWords[static_cast<std::size_t>(severity)];
}

// Every member is optional because fields may be missing or come in any order, and a repeated type
// overwrites the earlier value. normal_position, internal_position and internal_query only feed
// position and are not kept in the DbError.
struct DbError::Fields {
    std::optional<std::string> severity;
    std::optional<ParsedSeverity> parsed_severity;
    std::optional<SqlState> code;
    std::optional<std::string> message;
    std::optional<std::string> detail;
    std::optional<std::string> hint;
    std::optional<std::uint32_t> normal_position;
    std::optional<std::uint32_t> internal_position;
    std::optional<std::string> internal_query;
    std::optional<std::string> where_;
    std::optional<std::string> schema;
    std::optional<std::string> table;
    std::optional<std::string> column;
    std::optional<std::string> datatype;
    std::optional<std::string> constraint;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
    std::optional<std::string> routine;
    std::optional<DbErrorPosition> position;  // settled after the field list
};

// severity, code and message are dereferenced unchecked; parse calls this only after it has
// verified those three.
DbError::DbError(Fields&& f)
    : severity_(std::move(*f.severity)),
      parsed_severity_(f.parsed_severity),
      code_(std::move(*f.code)),
      message_(std::move(*f.message)),
      detail_(std::move(f.detail)),
      hint_(std::move(f.hint)),
      position_(std::move(f.position)),
      where_field_(std::move(f.where_)),
      schema_(std::move(f.schema)),
      table_(std::move(f.table)),
      column_(std::move(f.column)),
      datatype_(std::move(f.datatype)),
      constraint_(std::move(f.constraint)),
      file_(std::move(f.file)),
      line_(f.line),
      routine_(std::move(f.routine)) {}

// For example, "SERROR\0C23505\0Mdup\0\0" yields severity "ERROR", code "23505" and message "dup",
// with pos ending exactly at the body's size.
Result<DbError, IoError> DbError::parse(std::string_view body) {
    Fields f;
    std::size_t pos = 0;
    for (;;) {
        if (pos >= body.size()) {
            // Either nothing at all, or the list stopped after a value
            // without its closing zero byte.
            return IoError::unexpected_eof("failed to fill whole buffer");
        }
        const char type = body[pos++];
        if (type == '\0') {
            // Bytes after the terminating zero mean the length word and the field list disagree,
            // so they are rejected rather than ignored.
            if (pos != body.size()) {
                return IoError::invalid_input("invalid message length: error fields is not drained");
            }
            break;
        }
        // A value runs up to the next zero byte; with none left, the body was cut short inside a
        // value.
        const std::size_t nul = body.find('\0', pos);
        if (nul == std::string_view::npos) return IoError::unexpected_eof("unexpected EOF");
        const std::string_view raw = body.substr(pos, nul - pos);
        pos = nul + 1;

        // Digits are ASCII, so the raw bytes decide as well as decoded text would.
        auto number = [raw](std::optional<std::uint32_t>& slot) {
            // A failed parse stores an empty optional, so the slot reads as absent and the caller
            // reports the field's own error.
            slot = parse_unsigned<std::uint32_t>(raw);
            return slot.has_value();
        };

        switch (type) {
            case 'S': f.severity = decode_value(raw); break;
            case 'C':
                // Five digits or upper-case ASCII letters, whatever the server;
                // anything else is not an error report to be trusted.
                if (raw.size() != 5 || raw.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") !=
                                           std::string_view::npos)
                    return IoError::invalid_input("`C` field did not contain a SQLSTATE");
                // Known codes are stored as a table index and any others as a copy of the text.
                f.code = SqlState::from_text(raw);
                break;
            case 'M': f.message = decode_value(raw); break;
            case 'D': f.detail = decode_value(raw); break;
            case 'H': f.hint = decode_value(raw); break;
            case 'W': f.where_ = decode_value(raw); break;
            case 's': f.schema = decode_value(raw); break;
            case 't': f.table = decode_value(raw); break;
            case 'c': f.column = decode_value(raw); break;
            case 'd': f.datatype = decode_value(raw); break;
            case 'n': f.constraint = decode_value(raw); break;
            case 'F': f.file = decode_value(raw); break;
            case 'R': f.routine = decode_value(raw); break;
            case 'q': f.internal_query = decode_value(raw); break;
            case 'P':
                if (!number(f.normal_position)) {
                    return IoError::invalid_input("`P` field did not contain an integer");
                }
                break;
            case 'p':
                if (!number(f.internal_position)) {
                    return IoError::invalid_input("`p` field did not contain an integer");
                }
                break;
            case 'L':
                if (!number(f.line)) {
                    return IoError::invalid_input("`L` field did not contain an integer");
                }
                break;
            case 'V': {
                // The words are ASCII; invalid bytes can never match one.
                const auto severity = severity_from_word(raw);
                if (!severity) return IoError::invalid_input("`V` field contained an invalid value");
                f.parsed_severity = severity;
                break;
            }
            default:
                // Newer servers may send field types this client does not know.
                break;
        }
    }

    // The checks run in this order, so a body missing all three reports only "`S` field missing".
    if (!f.severity) return IoError::invalid_input("`S` field missing");
    if (!f.code) return IoError::invalid_input("`C` field missing");
    if (!f.message) return IoError::invalid_input("`M` field missing");

    // P wins over p: when both are present the internal query is dropped. A q field without p is
    // ignored, while p without q fails below.
    if (f.normal_position) {
        f.position = DbErrorPosition::original(*f.normal_position);
    } else if (f.internal_position) {
        if (!f.internal_query) {
            return IoError::invalid_input("`q` field missing but `p` field present");
        }
        f.position = DbErrorPosition::internal(*f.internal_position, std::move(*f.internal_query));
    }
    return DbError(std::move(f));
}

std::string DbError::to_string() const {
    std::string text;
    // The reservation covers only the "<severity>: <message>" head, e.g. "ERROR: x" for severity
    // "ERROR" and message "x"; appending detail or hint may reallocate.
    text.reserve(severity_.size() + 2 + message_.size());
    text.append(severity_).append(": ").append(message_);
    if (detail_) text.append("\nDETAIL: ").append(*detail_);
    if (hint_) text.append("\nHINT: ").append(*hint_);
    return text;
}

}  // namespace zun::wire
