#pragma once
// One result column's value decoded away from the interpreter lock, with a
// failure that names the column, for the callers that decode whole results
// before handing them to Python.

#include "common/result.hpp"
#include "core/values/column_decode_error.hpp"
#include "core/codecs/decoded_value.hpp"
#include "wire/types/pg_type.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace zun::core {

// The value of the column at `index`, named `column_name` and of type
// `type` as the statement describes it; `raw` is the field's bytes, nothing
// for NULL. A row's column is decoded by passing that column's name, type
// and field.
Result<DecodedValue, ColumnDecodeError> decode_row_column(std::string_view column_name, std::size_t index,
                                                          const wire::PgType& type,
                                                          std::optional<std::string_view> raw);

}  // namespace zun::core
