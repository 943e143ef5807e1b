#pragma once
// One statement parameter after conversion from Python: which family of wire
// value it stands for, with all its data owned and no Python reference, so it
// can cross to the runtime's threads. It does not know the parameter's type;
// binding it to the type the server describes (format and bytes) is the
// BindParam half, in core/values/param_binding.
//
// Built from C++ by naming a variant: ParamValue v = ParamValue::Int{5};

#include "core/codecs/civil_time.hpp"
#include "core/codecs/json_value.hpp"
#include "core/codecs/uuid_text.hpp"
#include "wire/protocol/bind_param.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zun::core {

class ParamValue final : public wire::BindParam {
public:
    // In every list variant an absent element is SQL NULL; the lists keep the
    // Python list's order and length.
    struct Null {};
    struct Bool { bool value; };
    struct Int { std::int64_t value; };
    struct Float { double value; };
    struct Text { std::string value; };  // UTF-8
    struct Bytes { std::string value; };
    struct Json { JsonValue value; };
    struct Timestamp { CivilDateTime utc; };  // an instant, as its UTC wall-clock time
    struct NaiveTimestamp { CivilDateTime value; };
    struct Date { CivilDate value; };
    struct Uuid { UuidBytes value; };
    struct Numeric { std::string text; };  // decimal text, as Python's str() of a Decimal writes it
    struct Int8Array { std::vector<std::optional<std::int64_t>> values; };
    struct FloatArray { std::vector<std::optional<double>> values; };
    struct TextArray { std::vector<std::optional<std::string>> values; };
    struct BoolArray { std::vector<std::optional<bool>> values; };
    struct UuidArray { std::vector<std::optional<UuidBytes>> values; };
    struct TimestampTzArray { std::vector<std::optional<CivilDateTime>> values; };  // UTC
    struct DateArray { std::vector<std::optional<CivilDate>> values; };
    struct JsonArray { std::vector<std::optional<JsonValue>> values; };
    struct NumericArray { std::vector<std::optional<std::string>> values; };
    struct BytesArray { std::vector<std::optional<std::string>> values; };
    struct ArrayLiteral { std::string text; };  // one PostgreSQL array literal
    struct NullArray { std::size_t count; };

    using Variant = std::variant<Null, Bool, Int, Float, Text, Bytes, Json, Timestamp, NaiveTimestamp, Date, Uuid,
                                 Numeric, Int8Array, FloatArray, TextArray, BoolArray, UuidArray, TimestampTzArray,
                                 DateArray, JsonArray, NumericArray, BytesArray, ArrayLiteral, NullArray>;

    // The variants in declaration order; kind() is the variant's index.
    enum class Kind : std::uint8_t {
        Null,
        Bool,
        Int,
        Float,
        Text,
        Bytes,
        Json,
        Timestamp,
        NaiveTimestamp,
        Date,
        Uuid,
        Numeric,
        Int8Array,
        FloatArray,
        TextArray,
        BoolArray,
        UuidArray,
        TimestampTzArray,
        DateArray,
        JsonArray,
        NumericArray,
        BytesArray,
        ArrayLiteral,
        NullArray,
    };

    ParamValue() noexcept : value_(Null{}) {}
    template <class V>
        requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, ParamValue>)
    ParamValue(V&& value) noexcept(std::is_nothrow_constructible_v<Variant, V&&>)  // NOLINT: a variant converts
        : value_(std::forward<V>(value)) {}

    ParamValue(ParamValue&&) noexcept = default;
    ParamValue& operator=(ParamValue&&) noexcept = default;
    ParamValue(const ParamValue&) = default;
    ParamValue& operator=(const ParamValue&) = default;
    ~ParamValue() override = default;

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    const Variant& variant() const noexcept { return value_; }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&value_);
    }
    // The variant's name: "Null", "Bool", ... "NullArray".
    std::string_view debug_name() const noexcept { return kind_name(kind()); }
    static std::string_view kind_name(Kind kind) noexcept;

    // BindParam: 0 text or 1 binary for the parameter's type, and the bytes.
    std::int16_t encode_format(const wire::PgType& type) const override;
    wire::ToSqlResult to_sql_checked(const wire::PgType& type, zun::BytesMut& out) const override;

private:
    Variant value_;
};

}  // namespace zun::core
