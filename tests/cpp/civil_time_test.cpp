/*
 * Checks the civil calendar and clock code: which dates exist, day and microsecond counts relative
 * to 2000-01-01, the RFC 3339 and naive text parsers with the error kind each failure reports, and
 * the text writers. Most checks are tables looped over, with the input written into the failure
 * message. The round-trip loop at the end ties the writers back to the RFC 3339 parser.
 */
#include "core/codecs/civil_time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

using E = DateTimeParseError;

// Dereferences both optionals, so only fields that are known to be valid may be passed. ns may go
// past 999'999'999 only to write a leap second at second 59.
CivilDateTime dt(std::int64_t y, int mo, int d, int h, int mi, int s, std::int64_t ns = 0) {
    return *CivilDateTime::from_fields(*CivilDate::from_ymd(y, mo, d), h, mi, s, ns);
}

// Uses the Gregorian leap rule extended to all years: 2000 divides by 400 and is a leap year,
// while 1900 is a century and is not. Negative years exist (-44), and both kMinCivilYear and
// kMaxCivilYear are inclusive bounds.
TEST(CivilTime, DatesExistOnlyOnTheCalendar) {
    const struct {
        std::int64_t y, m, d;
        bool exists;
    } cases[] = {
        {2024, 2, 29, true},  {2023, 2, 29, false}, {2000, 2, 29, true},  {1900, 2, 29, false},
        {2024, 4, 31, false}, {2024, 13, 1, false}, {2024, 0, 1, false},  {2024, 1, 0, false},
        {-44, 3, 15, true},   {kMaxCivilYear, 12, 31, true}, {kMaxCivilYear + 1, 1, 1, false},
        {kMinCivilYear, 1, 1, true}, {kMinCivilYear - 1, 12, 31, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CivilDate::from_ymd(c.y, c.m, c.d).has_value(), c.exists) << c.y << "-" << c.m << "-" << c.d;
    }
}

// Day 0 is 2000-01-01. 2000-03-01 is 31 + 29 = 60 because 2000 is a leap year. 1970 is 30 years
// back with 7 leap days: 30*365 + 7 = 10957. Year 0 spans -730485 to -730120, which is 366 days,
// so it is a leap year. Year -1 spans 365 days.
TEST(CivilTime, DaysCountFrom2000) {
    const struct {
        std::int64_t y, m, d, days;
    } cases[] = {
        {2000, 1, 1, 0}, {1999, 12, 31, -1}, {1970, 1, 1, -10957}, {2024, 2, 29, 8825},
        {2000, 3, 1, 60}, {1, 1, 1, -730119}, {0, 12, 31, -730120}, {0, 1, 1, -730485}, {-1, 1, 1, -730850},
    };
    for (const auto& c : cases) {
        const CivilDate date = *CivilDate::from_ymd(c.y, c.m, c.d);
        EXPECT_EQ(date.days_since_2000(), c.days) << c.y;
        EXPECT_EQ(CivilDate::from_days_since_2000(c.days), date) << c.days;
    }
    // Consecutive day counts give consecutive calendar days across centuries,
    // leap years and the year 0.
    CivilDate previous = *CivilDate::from_days_since_2000(-800'000);
    for (std::int64_t days = -799'999; days <= 200'000; ++days) {
        const CivilDate next = *CivilDate::from_days_since_2000(days);
        ASSERT_EQ(next.days_since_2000(), days);
        const bool same_month = next.year == previous.year && next.month == previous.month;
        ASSERT_TRUE(same_month ? next.day == previous.day + 1 : next.day == 1) << days;
        previous = next;
    }
    // 2^40 days lies far outside the supported years, so no date is returned.
    EXPECT_FALSE(CivilDate::from_days_since_2000(std::int64_t{1} << 40).has_value());
}

// Truncation goes toward the past. One nanosecond before midnight is -1 µs, not 0, and 1'999 ns is
// 1 µs.
TEST(CivilTime, MicrosecondsFrom2000) {
    EXPECT_EQ(dt(2000, 1, 1, 0, 0, 0).micros_since_2000(), 0);
    EXPECT_EQ(dt(1999, 12, 31, 23, 59, 59, 999'999'999).micros_since_2000(), -1);  // cut toward the past
    EXPECT_EQ(dt(2000, 1, 1, 0, 0, 0, 1'999).micros_since_2000(), 1);
    // A leap second counts as the next second.
    EXPECT_EQ(dt(1999, 12, 31, 23, 59, 59, 1'000'000'000).micros_since_2000(), 0);
    // Both ends of the year range still fit in the microsecond count.
    EXPECT_TRUE(dt(kMaxCivilYear, 12, 31, 23, 59, 59).micros_since_2000().has_value());
    EXPECT_TRUE(dt(kMinCivilYear, 1, 1, 0, 0, 0).micros_since_2000().has_value());

    // from_fields rejects hour 24 and minute 60. It allows nanoseconds of 1e9 or more only at
    // second 59, and even there not 2e9 or more.
    EXPECT_FALSE(CivilDateTime::from_fields(CivilDate{}, 24, 0, 0, 0).has_value());
    EXPECT_FALSE(CivilDateTime::from_fields(CivilDate{}, 0, 60, 0, 0).has_value());
    EXPECT_FALSE(CivilDateTime::from_fields(CivilDate{}, 0, 0, 58, 1'000'000'000).has_value());
    EXPECT_FALSE(CivilDateTime::from_fields(CivilDate{}, 0, 0, 59, 2'000'000'000).has_value());
}

// The offset is subtracted to get UTC: 12:00+01:30 becomes 10:30, and 23:00-02:00 becomes 01:00
// the next day, crossing the year. Lowercase t and z and a space separator are accepted. A tenth
// fraction digit is dropped. 23:59:60.5 becomes second 59 plus 1.5e9 ns.
TEST(CivilTime, ParsesRfc3339ToUtc) {
    const struct {
        std::string_view text;
        CivilDateTime utc;
    } good[] = {
        {"2024-01-01T12:00:00Z", dt(2024, 1, 1, 12, 0, 0)},
        {"2024-01-01t12:00:00.123456789+01:30", dt(2024, 1, 1, 10, 30, 0, 123'456'789)},
        {"2024-01-01 12:00:00.1234567891-00:00", dt(2024, 1, 1, 12, 0, 0, 123'456'789)},
        {"2024-03-01T00:30:00+01:00", dt(2024, 2, 29, 23, 30, 0)},
        {"2023-12-31T23:00:00-02:00", dt(2024, 1, 1, 1, 0, 0)},
        {"2016-12-31T23:59:60.5z", dt(2016, 12, 31, 23, 59, 59, 1'500'000'000)},
    };
    for (const auto& c : good) {
        const auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << describe(parsed.error());
        EXPECT_EQ(*parsed, c.utc) << c.text;
    }
    // TooShort means the input ended early, Invalid means a wrong character where one was expected
    // (such as "+0200" with no colon), TooLong means extra text after a complete value, and
    // OutOfRange means a field that parsed but does not exist.
    const struct {
        std::string_view text;
        E error;
    } bad[] = {
        {"", E::TooShort},
        {"2024-01-01T12:00:00", E::TooShort},
        {"2024-01-01", E::TooShort},
        {"2024-01-01T12:00:00+02", E::TooShort},
        {"2024-01-01T12:00:00+0200", E::Invalid},
        {"2024-01-01T12:00:00.Z", E::Invalid},
        {"2024-01-01X12:00:00Z", E::Invalid},
        {"24-01-01T12:00:00Z", E::Invalid},
        {"2024-1-01T12:00:00Z", E::Invalid},
        {"2024-01-01T12:00:00Zx", E::TooLong},
        {"2024-01-01T12:00:00+05:30:15", E::TooLong},
        {"2024-13-01T00:00:00Z", E::OutOfRange},
        {"2024-02-30T00:00:00Z", E::OutOfRange},
        {"2024-01-01T24:00:00Z", E::OutOfRange},
        {"2024-01-01T12:00:61Z", E::OutOfRange},
        {"2024-01-01T12:00:00+24:00", E::OutOfRange},
    };
    for (const auto& c : bad) {
        const auto parsed = parse_rfc3339(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

// The naive form allows fields without leading zeros. Years of five or more digits need a sign,
// and the separator must be exactly the one given.
TEST(CivilTime, ParsesNaiveFormsAsWritten) {
    const struct {
        std::string_view text;
        char separator;
        CivilDateTime value;
    } good[] = {
        {"2024-01-05T03:04:05", 'T', dt(2024, 1, 5, 3, 4, 5)},
        {"2024-1-5T3:4:5.25", 'T', dt(2024, 1, 5, 3, 4, 5, 250'000'000)},
        {"2024-01-05 03:04:05.000001", ' ', dt(2024, 1, 5, 3, 4, 5, 1'000)},
        {"+12345-01-01T00:00:00", 'T', dt(12345, 1, 1, 0, 0, 0)},
        {"-0044-03-15T12:00:00", 'T', dt(-44, 3, 15, 12, 0, 0)},
    };
    for (const auto& c : good) {
        const auto parsed = parse_naive_datetime(c.text, c.separator);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << describe(parsed.error());
        EXPECT_EQ(*parsed, c.value) << c.text;
    }
    // An offset is trailing text here, a space where 'T' is required is Invalid, and an unsigned
    // five-digit year is Invalid.
    const struct {
        std::string_view text;
        char separator;
        E error;
    } bad[] = {
        {"2024-01-01T12:00:00+02:00", 'T', E::TooLong},
        {"2024-01-01 12:00:00", 'T', E::Invalid},
        {"2024-01-01T12:00", 'T', E::TooShort},
        {"12345-01-01T00:00:00", 'T', E::Invalid},
        {"2024-02-30T00:00:00", 'T', E::OutOfRange},
        {"2024-01-01T25:00:00", 'T', E::OutOfRange},
    };
    for (const auto& c : bad) {
        const auto parsed = parse_naive_datetime(c.text, c.separator);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }

    // parse_date applies the same rules to a date alone, with the same error kinds.
    EXPECT_EQ(parse_date("2024-1-1").value(), *CivilDate::from_ymd(2024, 1, 1));
    EXPECT_EQ(parse_date("2024-01-01x").error(), E::TooLong);
    EXPECT_EQ(parse_date("2024-01").error(), E::TooShort);
    EXPECT_EQ(parse_date("2023-02-29").error(), E::OutOfRange);
    // describe gives each error kind a fixed English message.
    EXPECT_EQ(describe(E::OutOfRange), "input is out of range");
    EXPECT_EQ(describe(E::Invalid), "input contains invalid characters");
    EXPECT_EQ(describe(E::TooShort), "premature end of input");
    EXPECT_EQ(describe(E::TooLong), "trailing input");
}

// The fraction is written in groups of three digits with as many groups as needed: .120, .120001,
// .000000001. Years get four digits, a leading '-' when negative, and a '+' above 9999. A leap
// second is written as second 60. The RFC 3339 form is the naive text plus "+00:00".
TEST(CivilTime, TextForms) {
    const struct {
        CivilDateTime value;
        std::string_view naive;
    } cases[] = {
        {dt(2024, 1, 5, 3, 4, 5), "2024-01-05T03:04:05"},
        {dt(2024, 1, 5, 3, 4, 5, 120'000'000), "2024-01-05T03:04:05.120"},
        {dt(2024, 1, 5, 3, 4, 5, 120'001'000), "2024-01-05T03:04:05.120001"},
        {dt(2024, 1, 5, 3, 4, 5, 1), "2024-01-05T03:04:05.000000001"},
        {dt(7, 1, 5, 0, 0, 0), "0007-01-05T00:00:00"},
        {dt(-44, 3, 15, 0, 0, 0), "-0044-03-15T00:00:00"},
        {dt(12345, 1, 1, 0, 0, 0), "+12345-01-01T00:00:00"},
        {dt(2016, 12, 31, 23, 59, 59, 1'500'000'000), "2016-12-31T23:59:60.500"},
    };
    for (const auto& c : cases) {
        std::string naive;
        append_naive_datetime_text(naive, c.value);
        EXPECT_EQ(naive, c.naive);
        std::string rfc;
        append_rfc3339_utc_text(rfc, c.value);
        EXPECT_EQ(rfc, std::string(c.naive) + "+00:00");
        // What is written reads back.
        if (c.value.date.year >= 0 && c.value.date.year <= 9999) {
            // Only years 0 to 9999 are read back, because RFC 3339 takes an unsigned four-digit
            // year.
            EXPECT_EQ(parse_rfc3339(rfc).value(), c.value);
        }
    }
    std::string date;
    // Year 999 is padded to four digits.
    append_date_text(date, *CivilDate::from_ymd(999, 12, 31));
    EXPECT_EQ(date, "0999-12-31");
}

}  // namespace
}  // namespace zun::core
