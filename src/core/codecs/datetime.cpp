/*
 * Decodes the server's binary date and time values. Fixed-size counts go through read_whole, which
 * demands the exact width. split_days splits microsecond counts into days and time of day, and
 * CivilDate::from_days_since_2000 turns day counts into dates, refusing days beyond its years.
 * interval_days turns a PgInterval read by from_sql into day, second and microsecond counts.
 */
#include "core/codecs/datetime.hpp"

#include "core/codecs/byte_cursor.hpp"

#include <fmt/format.h>

namespace zun::core {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Splits a microsecond count into whole days (rounded toward the past) and
// the microseconds into the last day, without overflow at either end of the
// 64-bit range.
struct DaySplit {
    std::int64_t days;
    std::int64_t micros;  // 0 <= micros < kMicrosPerDay
};
constexpr DaySplit split_days(std::int64_t count) noexcept {
    // Division truncates toward zero, so a negative remainder moves into the day before: -1 gives
    // day -1 and 86399999999 microseconds.
    DaySplit split{count / kMicrosPerDay, count % kMicrosPerDay};
    if (split.micros < 0) {
        split.micros += kMicrosPerDay;
        split.days -= 1;
    }
    return split;
}

// A signed big-endian integer that must fill the value exactly; `what` names
// the value in the oversize text.
template <class T>
Result<T, std::string> read_whole(std::string_view raw, std::string_view what) {
    if (raw.size() < sizeof(T)) return std::string("failed to fill whole buffer");
    // Bytes beyond the width are refused rather than ignored.
    if (raw.size() > sizeof(T)) return fmt::format("invalid message length: {} not drained", what);
    return load_be<T>(raw.data());
}

}  // namespace

Result<DecodedValue::Date, std::string> decode_date(std::string_view raw) {
    auto count = read_whole<std::int32_t>(raw, "date");
    if (!count) return std::move(count).error();
    const auto date = CivilDate::from_days_since_2000(*count);
    // An int32 day count can reach past CivilDate's years, so this can fail.
    if (!date) return std::string("value too large to decode");
    return DecodedValue::Date{*date};
}

Result<DecodedValue::Time, std::string> decode_time(std::string_view raw) {
    auto count = read_whole<std::int64_t>(raw, "time");
    if (!count) return std::move(count).error();
    const std::int64_t micros = split_days(*count).micros;
    // The remainder times 1000 gives nanoseconds, so 1500000 microseconds give second 1 and
    // 500000000 nanoseconds.
    return DecodedValue::Time{static_cast<std::uint32_t>(micros / kMicrosPerSecond),
                              static_cast<std::uint32_t>(micros % kMicrosPerSecond * 1000)};
}

Result<DecodedValue::DateTime, std::string> decode_timestamp(std::string_view raw) {
    auto count = read_whole<std::int64_t>(raw, "timestamp");
    if (!count) return std::move(count).error();
    const auto [day, micros] = split_days(*count);
    const auto date = CivilDate::from_days_since_2000(day);
    if (!date) return std::string("value too large to decode");
    return DecodedValue::DateTime{*date, static_cast<std::uint32_t>(micros / kMicrosPerSecond),
                                  static_cast<std::uint32_t>(micros % kMicrosPerSecond * 1000)};
}

Result<DecodedValue::TimeTz, std::string> decode_timetz(std::string_view raw) {
    if (raw.size() != 12) return fmt::format("timetz: expected 12 bytes, got {}", raw.size());
    const auto micros = load_be<std::int64_t>(raw.data());
    // Eight bytes of microseconds, then four bytes of zone.
    const auto zone = load_be<std::int32_t>(raw.data() + 8);
    if (micros < 0 || micros >= kMicrosPerDay) {
        return fmt::format("timetz: {} microseconds is not a time of day", micros);
    }
    // Negated without overflow: the server's zones stay within a day, and a
    // corrupt INT32_MIN comes out unchanged, too large for any consumer.
    const auto offset = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(zone));
    return DecodedValue::TimeTz{static_cast<std::uint32_t>(micros / kMicrosPerSecond),
                                static_cast<std::uint32_t>(micros % kMicrosPerSecond * 1000), offset};
}

Result<PgInterval, std::string> PgInterval::from_sql(std::string_view raw) {
    if (raw.size() != 16) return std::string("invalid interval length");
    // Wire order is microseconds, then days, then months.
    return PgInterval{load_be<std::int64_t>(raw.data()), load_be<std::int32_t>(raw.data() + 8),
                      load_be<std::int32_t>(raw.data() + 12)};
}

DecodedValue::Interval interval_days(const PgInterval& interval) noexcept {
    const std::int64_t months = interval.months;
    const std::int64_t magnitude = months < 0 ? -months : months;
    const std::int64_t sign = months > 0 ? 1 : (months < 0 ? -1 : 0);
    // For -13 months: magnitude 13 gives 390 days plus 5 for the full year, signed to -395, and
    // then the separate day count is added.
    const std::int64_t days = sign * (30 * magnitude + 5 * (magnitude / 12)) + interval.days;
    const std::int64_t seconds = interval.microseconds / kMicrosPerSecond;
    // Truncation toward zero: -1500000 microseconds give -1 second and -500000 microseconds.
    return DecodedValue::Interval{days, seconds, interval.microseconds - seconds * kMicrosPerSecond};
}

}  // namespace zun::core
