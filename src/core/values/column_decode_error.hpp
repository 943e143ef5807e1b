#pragma once
// A result value that could not be decoded, with enough about its column for
// the user to find it: which column, at which index, of which type.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zun::core {

struct ColumnDecodeError {
    std::string column_name;  // as the statement describes the column
    std::size_t column_index = 0;  // counted from 0
    std::string type_name;    // the type's bare name, without schema
    std::uint32_t type_oid = 0;
    std::string cause;        // why the value was refused

    std::string to_string() const;
};

// "error decoding column "name" (index 2, type int4, oid 23): cause". The name
// is quoted with escapes, since column names may hold anything, quotes and
// line feeds included.
std::string format_column_decode_error(const ColumnDecodeError& error);

}  // namespace zun::core
