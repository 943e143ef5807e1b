#pragma once
// One result column value decoded from its binary form into plain C++ data:
// no Python object, so it can be built on a runtime thread without the
// interpreter lock and turned into a Python object later. Values own their
// contents and are moved, never copied (a decoded array can be large).

#include "core/codecs/civil_time.hpp"
#include "core/codecs/json_value.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zun::core {

class DecodedValue {
public:
    struct Null {};
    struct Bool {
        bool value;
    };
    struct Int {
        std::int64_t value;
    };
    struct Float {
        double value;
    };
    // UTF-8 text.
    struct Text {
        std::string value;
    };
    struct Bytes {
        std::string value;
    };
    // A jsonb value's JSON text, handed on unparsed.
    struct JsonbText {
        std::string value;
    };
    struct Json {
        JsonValue value;
    };
    // Decimal text, "NaN", "Infinity" or "-Infinity".
    struct Numeric {
        std::string text;
    };
    struct List {
        std::vector<DecodedValue> items;
    };
    // The three fields Python's timedelta takes; mixed signs are allowed and
    // left for the receiver to normalise.
    struct Interval {
        std::int64_t days;
        std::int64_t seconds;
        std::int64_t microseconds;
    };
    // Proleptic Gregorian.
    struct Date {
        CivilDate value;
    };
    struct Time {
        std::uint32_t seconds;      // since midnight, below 86400
        std::uint32_t nanoseconds;  // below 1e9
    };
    struct TimeTz {
        std::uint32_t seconds;
        std::uint32_t nanoseconds;
        std::int32_t offset_seconds;  // east of Greenwich
    };
    struct DateTime {
        CivilDate date;
        std::uint32_t seconds;  // of the day
        std::uint32_t nanoseconds;
    };
    // In UTC.
    struct TimestampTz : DateTime {};
    // Wall-clock time, no zone.
    struct Timestamp : DateTime {};
    struct Uuid {
        std::array<std::uint8_t, 16> bytes;
    };
    // A bound is null when that side is unbounded, or both are for the empty
    // range, whose bounds text is empty; otherwise the text is "[)", "[]",
    // "()" or "(]".
    struct Range {
        std::unique_ptr<DecodedValue> lower;
        std::unique_ptr<DecodedValue> upper;
        std::string bounds;
    };
    struct Multirange {
        std::vector<Range> ranges;
    };

    // In the order of the alternatives of Storage.
    enum class Kind : std::uint8_t {
        Null,
        Bool,
        Int,
        Float,
        Text,
        Bytes,
        JsonbText,
        Json,
        Numeric,
        List,
        Interval,
        Date,
        Time,
        TimeTz,
        TimestampTz,
        Timestamp,
        Uuid,
        Range,
        Multirange,
    };

    using Storage = std::variant<Null, Bool, Int, Float, Text, Bytes, JsonbText, Json, Numeric, List,
                                 Interval, Date, Time, TimeTz, TimestampTz, Timestamp, Uuid, Range,
                                 Multirange>;

    DecodedValue() noexcept = default;

    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, DecodedValue> &&
                 std::is_constructible_v<Storage, T &&>)
    DecodedValue(T&& value) noexcept(std::is_nothrow_constructible_v<Storage, T&&>)
        : storage_(std::forward<T>(value)) {}

    DecodedValue(DecodedValue&&) noexcept = default;
    DecodedValue& operator=(DecodedValue&&) noexcept = default;
    DecodedValue(const DecodedValue&) = delete;
    DecodedValue& operator=(const DecodedValue&) = delete;

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }

    template <class T>
    T* get_if() noexcept {
        return std::get_if<T>(&storage_);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&storage_);
    }

    // For std::visit; the rvalue form lets a consumer move the payload out.
    Storage& storage() & noexcept { return storage_; }
    const Storage& storage() const& noexcept { return storage_; }
    Storage&& storage() && noexcept { return std::move(storage_); }

private:
    Storage storage_;
};

}  // namespace zun::core
