#pragma once
// Arrays in the server's binary array format: dimension count, has-null
// flag, element OID, one (length, lower bound) pair per dimension, then every
// element in row-major order as a length (negative for NULL) and its bytes.
// Decoded arrays are nested lists; lower bounds are dropped, as Python lists
// start at 0 whatever the array's bounds.

#include "common/result.hpp"
#include "core/codecs/byte_cursor.hpp"
#include "core/codecs/decoded_value.hpp"
#include "wire/types/pg_type.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zun::core {

// The server refuses arrays of more dimensions than this.
inline constexpr std::size_t kMaxArrayDimensions = 6;

struct ArrayHeader {
    std::uint32_t element_oid;
    std::vector<std::int32_t> lengths;  // one per dimension
    std::size_t element_count;          // 0 for no dimensions
};

// Reads the header off the front of `cursor`. Failures are bare reasons.
Result<ArrayHeader, std::string> read_array_header(ByteCursor& cursor);

// Reads one element's bytes off the front of `cursor`: nothing for NULL.
// Failures are bare reasons.
Result<std::optional<std::string_view>, std::string> read_array_element(ByteCursor& cursor);

// The reason for bytes left behind the last element.
inline constexpr std::string_view kArrayNotDrained = "invalid message length: arrayvalue not drained";

// The array as nested lists of `element` values (NULL elements as Null);
// no dimensions give an empty list. A failing element's message is passed on
// as it is; the array's own failures say so.
Result<DecodedValue::List, std::string> decode_array(const wire::PgType& element, std::string_view raw);

}  // namespace zun::core
