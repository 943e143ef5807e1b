#pragma once
// Result values to Python objects, under the interpreter lock, on the thread
// that hands the result to Python. decode_column builds the object straight
// from a field's bytes for the common built-in types; everything else, and
// every value decoded earlier away from the lock, goes through value_to_py.
//
// Every function requires the interpreter lock. A function that fails
// returns an empty PyRef with the Python exception to raise set. The
// functions documented as giving "nothing" swallow the exception that arose
// and return an empty PyRef with no exception set; their caller applies a
// fallback.

#include "core/codecs/civil_time.hpp"
#include "core/codecs/json_value.hpp"
#include "core/decoded_value.hpp"
#include "python/py_ref.hpp"
#include "wire/error.hpp"
#include "wire/pg_type.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zun::py {

// The Python object of a decoded value, which is consumed whatever the
// outcome. Arrays become (nested) lists, json a tree of dicts and lists,
// jsonb its text, ranges and multiranges psycopg's Range and Multirange.
PyRef value_to_py(core::DecodedValue&& value);

// The Python object of one result column's field: `raw` is the field's bytes,
// nothing for NULL; `column_name`, `index` and `type` are the statement's
// description of the column, used to name it when its value is refused.
PyRef decode_column(std::string_view column_name, std::size_t index, const wire::PgType& type,
                    std::optional<std::string_view> raw);

// Raises the exception for a column whose typed read failed: the client
// error's text and causes, then " (column "name", pg type T)". Always empty.
PyRef column_error_context(wire::Error&& error, std::string_view column_name, const wire::PgType& type);

// None, bool, int, float, str, list or dict; objects keep the tree's
// (ascending byte) key order.
PyRef json_to_py(const core::JsonValue& value);

// These give nothing when Python cannot represent the value (a year beyond
// 9999, more than 999999999 days).
PyRef interval_to_timedelta(std::int64_t days, std::int64_t seconds, std::int64_t microseconds);
PyRef date_to_py(const core::CivilDate& date);
PyRef time_to_py(std::uint32_t seconds, std::uint32_t nanoseconds);
PyRef timestamp_to_py(const core::DecodedValue::DateTime& value);    // naive
PyRef timestamptz_to_py(const core::DecodedValue::DateTime& value);  // tzinfo datetime.timezone.utc

// decimal.Decimal(text); nothing when the class or the call fails.
PyRef decimal_from_text(std::string_view text);

// A uuid.UUID built from the 16 bytes without parsing text; nothing on failure.
PyRef uuid_to_py(const std::array<std::uint8_t, 16>& bytes);
// uuid.UUID(text); nothing on failure.
PyRef uuid_from_text(std::string_view text);
// uuid.UUID of the hyphenated text, or that text as str. Fails only when even
// the str cannot be made.
PyRef uuid_to_py_slow(const std::array<std::uint8_t, 16>& bytes);

// Raise RuntimeError "[22P02] <type> value is outside the range Python can
// represent" and "[22P02] cannot import <path>". Always empty.
PyRef out_of_range_error(std::string_view type_name);
PyRef cannot_import_error(std::string_view class_path);

}  // namespace zun::py
