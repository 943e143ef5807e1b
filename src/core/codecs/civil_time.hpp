#pragma once
// Calendar dates and wall-clock date-times in the proleptic Gregorian
// calendar, with the fixed text forms parameters travel in and the parsers
// for the forms users write. PostgreSQL counts both dates and timestamps from
// 2000-01-01, so the conversions to its binary forms live here too.

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zun::core {

// Wider than both PostgreSQL's timestamp range and Python's dates; a
// microsecond count from 2000-01-01 anywhere in it fits 64 bits.
inline constexpr std::int32_t kMinCivilYear = -262143;
inline constexpr std::int32_t kMaxCivilYear = 262142;

struct CivilDate {
    std::int32_t year = 2000;
    std::uint8_t month = 1;
    std::uint8_t day = 1;

    // None for a day that does not exist or a year outside the range above.
    static std::optional<CivilDate> from_ymd(std::int64_t year, std::int64_t month, std::int64_t day) noexcept;
    static std::optional<CivilDate> from_days_since_2000(std::int64_t days) noexcept;
    std::int64_t days_since_2000() const noexcept;

    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// A date and a time of day, without zone; which zone it is read in (UTC or
// none) is up to its holder.
struct CivilDateTime {
    CivilDate date;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    // 1'000'000'000 and above only in a leap second: second is then 59, the
    // text shows second 60, and the count from 2000 runs into the next minute.
    std::uint32_t nanosecond = 0;

    // None for a time of day out of range; a leap-second nanosecond only
    // with second 59.
    static std::optional<CivilDateTime> from_fields(CivilDate date, std::int64_t hour, std::int64_t minute,
                                                    std::int64_t second, std::int64_t nanosecond) noexcept;
    // Microseconds from 2000-01-01 00:00:00 (sub-microseconds cut off toward
    // the past); none when the count does not fit 64 bits.
    std::optional<std::int64_t> micros_since_2000() const noexcept;

    friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// Why a text is not a date or date-time of the expected form.
enum class DateTimeParseError : std::uint8_t {
    OutOfRange,  // a field or the resulting date is out of range
    Invalid,     // a character where the form wants another
    TooShort,    // the text ends before the form does
    TooLong,     // text left over after the form
};

// "input is out of range", "input contains invalid characters",
// "premature end of input", "trailing input".
std::string_view describe(DateTimeParseError error) noexcept;

// RFC 3339 with a mandatory offset: YYYY-MM-DD, "T", "t" or a blank,
// hh:mm:ss, an optional fraction (digits beyond nine ignored), then "Z", "z"
// or +hh:mm / -hh:mm. Second 60 is a leap second. The result is the UTC
// wall-clock time.
Result<CivilDateTime, DateTimeParseError> parse_rfc3339(std::string_view text);

// The form "%Y-%m-%d{separator}%H:%M:%S%.f", taken as written: a year of up
// to four digits (or signed with any number), one- or two-digit fields, and
// an optional fraction.
Result<CivilDateTime, DateTimeParseError> parse_naive_datetime(std::string_view text, char separator);

// The form "%Y-%m-%d".
Result<CivilDate, DateTimeParseError> parse_date(std::string_view text);

// "%Y-%m-%d": four digits for years 0 to 9999, else a sign and at least four.
void append_date_text(std::string& out, const CivilDate& date);

// Date, "T", hh:mm:ss and a fraction only when the sub-second part is not
// zero: 3 digits for whole milliseconds, 6 for whole microseconds, else 9.
void append_naive_datetime_text(std::string& out, const CivilDateTime& value);

// The naive text of a UTC wall-clock time followed by "+00:00".
void append_rfc3339_utc_text(std::string& out, const CivilDateTime& utc);

}  // namespace zun::core
