/*
 * Gives ParamValue its variant names and its BindParam methods, both of which pass straight to
 * param_binding, so the format chosen and the bytes written for a type follow the same rules.
 */
#include "core/values/param_value.hpp"

#include "core/values/param_binding.hpp"

namespace zun::core {

std::string_view ParamValue::kind_name(Kind kind) noexcept {
    static constexpr std::string_view kNames[] = {
        "Null",      "Bool",      "Int",        "Float",        "Text",         "Bytes",
        "Json",      "Timestamp", "NaiveTimestamp", "Date",     "Uuid",         "Numeric",
        "Int8Array", "FloatArray", "TextArray", "BoolArray",    "UuidArray",    "TimestampTzArray",
        "DateArray", "JsonArray", "NumericArray", "BytesArray", "ArrayLiteral", "NullArray",
    };
    // The count check catches only a missing or extra name; the names must also keep the variant's
    // order, since kind() is the variant index used here.
    static_assert(std::size(kNames) == std::variant_size_v<Variant>);
    return kNames[static_cast<std::size_t>(kind)];
}

std::int16_t ParamValue::encode_format(const wire::PgType& type) const { return param_format(*this, type); }

wire::ToSqlResult ParamValue::to_sql_checked(const wire::PgType& type, zun::BytesMut& out) const {
    return encode_param(*this, type, out);
}

}  // namespace zun::core
