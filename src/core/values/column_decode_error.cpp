/*
 * Builds the one-line message of a ColumnDecodeError by appending the quoted column name, its
 * index, type name and oid, then the cause, to one growing string.
 */
#include "core/values/column_decode_error.hpp"

#include "common/quote.hpp"

namespace zun::core {

std::string format_column_decode_error(const ColumnDecodeError& error) {
    std::string text = "error decoding column ";
    append_debug_quoted(text, error.column_name);
    text.append(" (index ")
        .append(std::to_string(error.column_index))
        .append(", type ")
        .append(error.type_name)
        .append(", oid ")
        .append(std::to_string(error.type_oid))
        .append("): ")
        .append(error.cause);
    return text;
}

// Forwards to the free function, so both ways of printing an error give the same text.
std::string ColumnDecodeError::to_string() const { return format_column_decode_error(*this); }

}  // namespace zun::core
