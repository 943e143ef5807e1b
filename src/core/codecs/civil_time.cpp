/*
 * Converts between calendar dates and day counts, parses date and date-time text, and writes the
 * fixed text forms. Each parser drives a Reader through read_date and read_time, which fill a
 * Fields record and check each field's range as they go; CivilDate::from_ymd then refuses days the
 * month lacks. A leap second travels as second 59 plus a full second of nanoseconds, and the
 * writers turn it back into second 60. Day counts from 1970 come from days_from_civil and
 * civil_from_days and are shifted to the server's 2000 base.
 */
#include "core/codecs/civil_time.hpp"

#include <fmt/format.h>

#include <iterator>

namespace zun::core {
namespace {

// days_from_civil(2000, 1, 1): the shift between this file's 1970 base and the 2000 base.
constexpr std::int64_t kDaysFrom1970To2000 = 10957;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

constexpr bool is_leap_year(std::int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t year, unsigned month) noexcept {
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Needs month from 1 to 12; February gets 29 in leap years.
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 in the proleptic Gregorian calendar, counted in
// 400-year eras so that negative years need no special case.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Years are counted from March, so a leap day ends its year. For 2000-01-01: y is 1999, era 4,
    // yoe 399, doy 306, doe 146037, and 4 * 146097 + 146037 - 719468 = 10957.
    y -= m <= 2 ? 1 : 0;
    // Floor division, so year -1 falls in era -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Ymd {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of days_from_civil: 10957 gives 2000-01-01. The March-based year moves forward by one
// for January and February.
constexpr Ymd civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

using Error = DateTimeParseError;

// A left-to-right reader over the text; each step reports why it stopped.
class Reader {
public:
    explicit Reader(std::string_view text) noexcept : text_(text) {}

    bool at_end() const noexcept { return pos_ == text_.size(); }
    // Needs !at_end(); callers check it first.
    char peek() const noexcept { return text_[pos_]; }

    // Consumes c only on a match; the end of text gives TooShort and any other character gives
    // Invalid.
    std::optional<Error> literal(char c) noexcept {
        if (at_end()) return Error::TooShort;
        if (peek() != c) return Error::Invalid;
        ++pos_;
        return std::nullopt;
    }

    // Between min and max ASCII digits (max <= 18, so no overflow).
    std::optional<Error> digits(int min, int max, std::int64_t& value) noexcept {
        value = 0;
        int count = 0;
        // Stops at max digits even when more follow, leaving them for the next step. With min 2,
        // "5" fails as TooShort and "5x" as Invalid.
        while (count < max && !at_end() && is_digit(peek())) {
            value = value * 10 + (peek() - '0');
            ++pos_;
            ++count;
        }
        if (count >= min) return std::nullopt;
        return at_end() ? Error::TooShort : Error::Invalid;
    }

    // "." and one or more digits, the first nine of them as nanoseconds.
    std::optional<Error> fraction(std::uint32_t& nanos) noexcept {
        nanos = 0;
        // Needs peek() == '.'.
        ++pos_;  // the point
        int count = 0;
        std::uint32_t scale = kNanosPerSecond;
        while (!at_end() && is_digit(peek())) {
            // ".25" gives 250000000: scale falls to 100000000 and then to 10000000. Digits past
            // the ninth are consumed but add nothing.
            if (count < 9) {
                scale /= 10;
                nanos += static_cast<std::uint32_t>(peek() - '0') * scale;
            }
            ++pos_;
            ++count;
        }
        if (count > 0) return std::nullopt;
        return at_end() ? Error::TooShort : Error::Invalid;
    }

    std::optional<Error> finish() const noexcept {
        return at_end() ? std::nullopt : std::optional<Error>(Error::TooLong);
    }

private:
    static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

    std::string_view text_;
    std::size_t pos_ = 0;
};

struct Fields {
    std::int64_t year = 0, month = 0, day = 0;
    std::int64_t hour = 0, minute = 0, second = 0;
    std::uint32_t nanosecond = 0;
};

std::optional<Error> check_range(std::int64_t value, std::int64_t low, std::int64_t high) noexcept {
    return value < low || value > high ? std::optional<Error>(Error::OutOfRange) : std::nullopt;
}

// Returns the step's error from the enclosing function, whose return type must accept an Error.
#define ZUN_TRY_PARSE(step)                         \
    do {                                            \
        if (auto failed_ = (step)) return *failed_; \
    } while (false)

// %Y: up to four digits, or a sign and any number of them.
std::optional<Error> read_year(Reader& in, std::int64_t& year) {
    // A signed year may run past four digits. Unsigned, a fifth digit is left over and fails the
    // following '-' as Invalid.
    if (!in.at_end() && (in.peek() == '+' || in.peek() == '-')) {
        const bool negative = in.peek() == '-';
        in.literal(in.peek());
        ZUN_TRY_PARSE(in.digits(1, 18, year));
        if (negative) year = -year;
    } else {
        ZUN_TRY_PARSE(in.digits(1, 4, year));
    }
    // Refuses years outside kMinCivilYear to kMaxCivilYear as OutOfRange before the month is read.
    return check_range(year, kMinCivilYear, kMaxCivilYear);
}

std::optional<Error> read_date(Reader& in, Fields& f, bool rfc3339) {
    if (rfc3339) {
        // RFC 3339 wants exactly four year digits and two for every other field; the naive forms
        // take one or two.
        ZUN_TRY_PARSE(in.digits(4, 4, f.year));
    } else {
        ZUN_TRY_PARSE(read_year(in, f.year));
    }
    const int width = rfc3339 ? 2 : 1;
    ZUN_TRY_PARSE(in.literal('-'));
    ZUN_TRY_PARSE(in.digits(width, 2, f.month));
    ZUN_TRY_PARSE(check_range(f.month, 1, 12));
    ZUN_TRY_PARSE(in.literal('-'));
    ZUN_TRY_PARSE(in.digits(width, 2, f.day));
    // Only 1 to 31 is checked here; a day the month lacks, such as February 30, is refused later
    // by CivilDate::from_ymd.
    return check_range(f.day, 1, 31);
}

std::optional<Error> read_time(Reader& in, Fields& f, bool rfc3339) {
    const int width = rfc3339 ? 2 : 1;
    ZUN_TRY_PARSE(in.digits(width, 2, f.hour));
    ZUN_TRY_PARSE(check_range(f.hour, 0, 23));
    ZUN_TRY_PARSE(in.literal(':'));
    ZUN_TRY_PARSE(in.digits(width, 2, f.minute));
    ZUN_TRY_PARSE(check_range(f.minute, 0, 59));
    ZUN_TRY_PARSE(in.literal(':'));
    ZUN_TRY_PARSE(in.digits(width, 2, f.second));
    // 60 is let through as a leap second; to_date_time folds it into second 59.
    ZUN_TRY_PARSE(check_range(f.second, 0, 60));
    // The fraction is optional, but a '.' with no digits after it fails.
    if (!in.at_end() && in.peek() == '.') ZUN_TRY_PARSE(in.fraction(f.nanosecond));
    return std::nullopt;
}

Result<CivilDateTime, Error> to_date_time(const Fields& f) {
    const auto date = CivilDate::from_ymd(f.year, f.month, f.day);
    if (!date) return Error::OutOfRange;
    // A leap second is kept as second 59 with the extra second in the
    // nanoseconds.
    const bool leap = f.second == 60;
    // Second 60 with .5 becomes second 59 with 1500000000 nanoseconds, which from_fields accepts
    // only because the second is 59.
    const auto value = CivilDateTime::from_fields(*date, f.hour, f.minute, leap ? 59 : f.second,
                                                  f.nanosecond + (leap ? std::int64_t{kNanosPerSecond} : 0));
    if (!value) return Error::OutOfRange;
    return *value;
}

void append_year(std::string& out, std::int32_t year) {
    // Years 0 to 9999 print as four digits; others get a sign and at least four digits, so -5
    // gives -0005 and 10000 gives +10000.
    if (year >= 0 && year <= 9999) {
        fmt::format_to(std::back_inserter(out), "{:04}", year);
    } else {
        fmt::format_to(std::back_inserter(out), "{}{:04}", year < 0 ? '-' : '+',
                       year < 0 ? -static_cast<std::int64_t>(year) : year);
    }
}

}  // namespace

std::optional<CivilDate> CivilDate::from_ymd(std::int64_t year, std::int64_t month, std::int64_t day) noexcept {
    // The range checks come before the cast, so days_in_month only ever sees months 1 to 12.
    if (year < kMinCivilYear || year > kMaxCivilYear || month < 1 || month > 12 || day < 1) return std::nullopt;
    if (day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
    return CivilDate{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(month),
                     static_cast<std::uint8_t>(day)};
}

std::optional<CivilDate> CivilDate::from_days_since_2000(std::int64_t days) noexcept {
    // The bounds are the first and last days of the allowed years, computed at compile time.
    constexpr std::int64_t min = days_from_civil(kMinCivilYear, 1, 1) - kDaysFrom1970To2000;
    constexpr std::int64_t max = days_from_civil(kMaxCivilYear, 12, 31) - kDaysFrom1970To2000;
    if (days < min || days > max) return std::nullopt;
    const Ymd ymd = civil_from_days(days + kDaysFrom1970To2000);
    return CivilDate{static_cast<std::int32_t>(ymd.year), static_cast<std::uint8_t>(ymd.month),
                     static_cast<std::uint8_t>(ymd.day)};
}

std::int64_t CivilDate::days_since_2000() const noexcept {
    return days_from_civil(year, month, day) - kDaysFrom1970To2000;
}

std::optional<CivilDateTime> CivilDateTime::from_fields(CivilDate date, std::int64_t hour, std::int64_t minute,
                                                        std::int64_t second, std::int64_t nanosecond) noexcept {
    // Seconds stop at 59 here. Second 60 exists only as second 59 with a nanosecond count from
    // 1000000000 up to, but not including, 2000000000.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || nanosecond < 0) {
        return std::nullopt;
    }
    if (nanosecond >= 2 * std::int64_t{kNanosPerSecond}) return std::nullopt;
    if (nanosecond >= kNanosPerSecond && second != 59) return std::nullopt;
    return CivilDateTime{date, static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                         static_cast<std::uint8_t>(second), static_cast<std::uint32_t>(nanosecond)};
}

std::optional<std::int64_t> CivilDateTime::micros_since_2000() const noexcept {
    const std::int64_t seconds_of_day = hour * 3600 + minute * 60 + second;
    std::int64_t seconds = 0;
    std::int64_t micros = 0;
    // Days times 86400 plus the seconds of the day, then times 1000000 plus whole microseconds; if
    // any step overflows, the result is none. A leap second's extra 1000000 microseconds carry
    // into the next minute.
    if (__builtin_mul_overflow(date.days_since_2000(), std::int64_t{86400}, &seconds) ||
        __builtin_add_overflow(seconds, seconds_of_day, &seconds) ||
        __builtin_mul_overflow(seconds, std::int64_t{1'000'000}, &micros) ||
        __builtin_add_overflow(micros, std::int64_t{nanosecond / 1000}, &micros)) {
        return std::nullopt;
    }
    return micros;
}

std::string_view describe(DateTimeParseError error) noexcept {
    switch (error) {
        case Error::OutOfRange: return "input is out of range";
        case Error::Invalid: return "input contains invalid characters";
        case Error::TooShort: return "premature end of input";
        case Error::TooLong: return "trailing input";
    }
    // Reached only for values outside the four enumerators.
    return "input contains invalid characters";
}

Result<CivilDateTime, DateTimeParseError> parse_rfc3339(std::string_view text) {
    Reader in(text);
    Fields f;
    ZUN_TRY_PARSE(read_date(in, f, true));
    // A date alone is too short, because RFC 3339 needs the time and the offset.
    if (in.at_end()) return Error::TooShort;
    if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ') return Error::Invalid;
    in.literal(in.peek());
    ZUN_TRY_PARSE(read_time(in, f, true));
    if (in.at_end()) return Error::TooShort;
    std::int64_t offset_seconds = 0;
    if (in.peek() == 'Z' || in.peek() == 'z') {
        in.literal(in.peek());
    } else if (in.peek() == '+' || in.peek() == '-') {
        const bool negative = in.peek() == '-';
        in.literal(in.peek());
        std::int64_t hours = 0;
        std::int64_t minutes = 0;
        // Both parts are read before either range is checked, so malformed text is reported as
        // Invalid or TooShort before OutOfRange.
        ZUN_TRY_PARSE(in.digits(2, 2, hours));
        ZUN_TRY_PARSE(in.literal(':'));
        ZUN_TRY_PARSE(in.digits(2, 2, minutes));
        ZUN_TRY_PARSE(check_range(hours, 0, 23));
        ZUN_TRY_PARSE(check_range(minutes, 0, 59));
        // +05:30 gives 19800 seconds; the sign applies to the whole offset.
        offset_seconds = (hours * 3600 + minutes * 60) * (negative ? -1 : 1);
    } else {
        return Error::Invalid;
    }
    ZUN_TRY_PARSE(in.finish());

    auto local = to_date_time(f);
    if (!local) return local;
    // A zero offset, including Z and -00:00, keeps the parsed wall time unchanged.
    if (offset_seconds == 0) return local;
    // The UTC time is the local time minus the offset; only the date and
    // whole seconds move.
    const CivilDateTime& l = *local;
    const std::int64_t seconds =
        l.date.days_since_2000() * 86400 + l.hour * 3600 + l.minute * 60 + l.second - offset_seconds;
    // Floor division: -1 seconds give day -1 and of_day 86399, which is 23:59:59 of the day
    // before. So 2000-01-01T00:30:00+01:00 gives -1800 seconds and 1999-12-31 23:30:00.
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const std::int64_t of_day = seconds - days * 86400;
    const auto date = CivilDate::from_days_since_2000(days);
    // A shift past the first or last allowed day fails as OutOfRange.
    if (!date) return Error::OutOfRange;
    // The nanoseconds, leap-second part included, are carried over unchanged.
    return CivilDateTime{*date, static_cast<std::uint8_t>(of_day / 3600), static_cast<std::uint8_t>(of_day / 60 % 60),
                         static_cast<std::uint8_t>(of_day % 60), l.nanosecond};
}

Result<CivilDateTime, DateTimeParseError> parse_naive_datetime(std::string_view text, char separator) {
    Reader in(text);
    Fields f;
    ZUN_TRY_PARSE(read_date(in, f, false));
    // The caller picks the separator; read_date with false allows signed long years and one-digit
    // fields.
    ZUN_TRY_PARSE(in.literal(separator));
    ZUN_TRY_PARSE(read_time(in, f, false));
    ZUN_TRY_PARSE(in.finish());
    return to_date_time(f);
}

Result<CivilDate, DateTimeParseError> parse_date(std::string_view text) {
    Reader in(text);
    Fields f;
    ZUN_TRY_PARSE(read_date(in, f, false));
    ZUN_TRY_PARSE(in.finish());
    // parse_date skips to_date_time but still refuses days the month lacks.
    const auto date = CivilDate::from_ymd(f.year, f.month, f.day);
    if (!date) return Error::OutOfRange;
    return *date;
}

#undef ZUN_TRY_PARSE

void append_date_text(std::string& out, const CivilDate& date) {
    append_year(out, date.year);
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}", date.month, date.day);
}

void append_naive_datetime_text(std::string& out, const CivilDateTime& value) {
    append_date_text(out, value.date);
    // A leap second prints as :60, with the fraction taken from the nanoseconds past one second,
    // so 1500000000 gives :60.500.
    const bool leap = value.nanosecond >= kNanosPerSecond;
    const std::uint32_t fraction = value.nanosecond % kNanosPerSecond;
    fmt::format_to(std::back_inserter(out), "T{:02}:{:02}:{:02}", value.hour, value.minute,
                   leap ? 60 : value.second);
    if (fraction == 0) return;
    // Uses the shortest of 3, 6 or 9 digits that is exact, so 1234000 nanoseconds print as
    // .001234.
    if (fraction % 1'000'000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:03}", fraction / 1'000'000);
    } else if (fraction % 1000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:06}", fraction / 1000);
    } else {
        fmt::format_to(std::back_inserter(out), ".{:09}", fraction);
    }
}

void append_rfc3339_utc_text(std::string& out, const CivilDateTime& utc) {
    append_naive_datetime_text(out, utc);
    // Only for a value already in UTC; the offset is fixed text.
    out += "+00:00";
}

}  // namespace zun::core
