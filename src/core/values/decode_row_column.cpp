/*
 * Decodes one result column from its binary field bytes. A missing field becomes the Null value. A
 * codec failure is wrapped with the column's name, position, type name and OID, so the error says
 * which column failed.
 */
#include "core/values/decode_row_column.hpp"

#include "core/codecs/decode_binary_value.hpp"

#include <string>
#include <utility>

namespace zun::core {

Result<DecodedValue, ColumnDecodeError> decode_row_column(std::string_view column_name, std::size_t index,
                                                          const wire::PgType& type,
                                                          std::optional<std::string_view> raw) {
    if (!raw) return DecodedValue(DecodedValue::Null{});
    auto value = decode_binary_value(type, *raw);
    if (!value) {
        return ColumnDecodeError{std::string(column_name), index, std::string(type.name()), type.oid(),
                                 std::move(value).error()};
    }
    return std::move(value).value();
}

}  // namespace zun::core
