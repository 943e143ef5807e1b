/*
 * Table-driven checks for the binary date, time, timestamp, timetz and interval decoders. Each
 * test builds raw payloads and the exact text expected from decoding them. check_cases resolves
 * the built-in type by OID, decodes the payload as text, and compares the result with the expected
 * string. The error rows fix both the message wording and which input sizes and values each
 * decoder rejects.
 */
#include "core/codecs/datetime.hpp"

#include "decode_test_support.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

using namespace zun::core::test;

// Microseconds in one day: 86,400 s times 1,000,000. The time rows use it to sit exactly on, or
// one tick before, midnight.
constexpr std::int64_t kDay = 86'400'000'000;
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// One row: a type OID, the raw wire bytes, and the exact decoded text or error text.
struct Case {
    std::uint32_t oid;
    std::string raw;
    std::string expected;
};

void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const auto type = builtin(c.oid);
        // The type name and expected text are streamed into the failure message, so a failing row
        // can be identified without an index.
        EXPECT_EQ(decode_text(type, c.raw), c.expected) << type.name() << " " << c.expected;
    }
}

// A date is a signed day count from 2000-01-01. For example, -730120 lands on year 0, which is 1
// BC and a leap year. Day counts beyond 9999-12-31, including the infinity sentinels, are rejected
// as too large.
TEST(DatetimeCodec, Dates) {
    check_cases({
        {1082, i32(0), "date 2000-01-01"},
        {1082, i32(-1), "date 1999-12-31"},
        {1082, i32(60), "date 2000-03-01"},  // 2000 is a leap year
        {1082, i32(-730119), "date 1-01-01"},
        // 1 BC is year 0 and a leap year in the proleptic calendar.
        {1082, i32(-730120), "date 0-12-31"},
        {1082, i32(-730426), "date 0-02-29"},
        {1082, i32(-2451545), "date -4713-11-24"},  // PostgreSQL's earliest date, 4714 BC
        {1082, i32(2921939), "date 9999-12-31"},
        {1082, i32(kInt32Max), "error: cannot decode date: value too large to decode"},  // 'infinity'
        {1082, i32(kInt32Min), "error: cannot decode date: value too large to decode"},  // '-infinity'
        {1082, i32(100'000'000), "error: cannot decode date: value too large to decode"},
        {1082, bytes({0, 0}), "error: cannot decode date: failed to fill whole buffer"},
        {1082, i64(0), "error: cannot decode date: invalid message length: date not drained"},
    });
}

// Microsecond times are reduced modulo kDay into [0, kDay), so negative values and values of a day
// or more wrap instead of failing. For example, -1 becomes 86399 s 999999000 ns.
TEST(DatetimeCodec, TimesWrapAroundTheDay) {
    check_cases({
        {1083, i64(0), "time 0s 0ns"},
        {1083, i64(kDay - 1), "time 86399s 999999000ns"},  // 23:59:59.999999
        {1083, i64(kDay), "time 0s 0ns"},                   // 24:00:00
        {1083, i64(-1), "time 86399s 999999000ns"},
        {1083, i64(45'296'000'001), "time 45296s 1000ns"},
        {1083, i64(kInt64Min), "time 71945s 224192000ns"},
        {1083, i64(kInt64Max), "time 14454s 775807000ns"},
        {1083, i32(0), "error: cannot decode time: failed to fill whole buffer"},
        {1083, i64(0) + "x", "error: cannot decode time: invalid message length: time not drained"},
    });
}

// Microseconds from 2000-01-01 split into a date and a time of day, rounding toward the earlier
// day. For example, -1 gives 1999-12-31 at the last microsecond.
TEST(DatetimeCodec, Timestamps) {
    check_cases({
        {1114, i64(0), "timestamp 2000-01-01 0s 0ns"},
        {1184, i64(0), "timestamptz 2000-01-01 0s 0ns"},
        {1114, i64(1), "timestamp 2000-01-01 0s 1000ns"},
        {1114, i64(-1), "timestamp 1999-12-31 86399s 999999000ns"},
        {1114, i64(kDay + 3'723'000'042), "timestamp 2000-01-02 3723s 42000ns"},
        {1184, i64(-kDay * 730120), "timestamptz 0-12-31 0s 0ns"},
        {1114, i64(kInt64Max), "error: cannot decode timestamp: value too large to decode"},
        {1184, i64(kInt64Min), "error: cannot decode timestamptz: value too large to decode"},
        {1114, i32(0), "error: cannot decode timestamp: failed to fill whole buffer"},
        {1184, i64(0) + i32(0), "error: cannot decode timestamptz: invalid message length: timestamp not drained"},
    });
}

// Unlike plain time, timetz does not wrap: the time must lie in [0, kDay). The payload must be
// exactly 12 bytes. The zone is printed with its sign flipped.
TEST(DatetimeCodec, TimeWithZone) {
    check_cases({
        // 10:00:00+02 is sent with the zone west of UTC: -7200.
        {1266, i64(36'000'000'000) + i32(-7200), "timetz 36000s 0ns +7200"},
        {1266, i64(43'200'000'000) + i32(-19800), "timetz 43200s 0ns +19800"},
        {1266, i64(1) + i32(3600), "timetz 0s 1000ns -3600"},
        {1266, i64(kDay - 1) + i32(0), "timetz 86399s 999999000ns +0"},
        {1266, i64(kDay) + i32(0), "error: timetz: 86400000000 microseconds is not a time of day"},
        {1266, i64(-1) + i32(0), "error: timetz: -1 microseconds is not a time of day"},
        {1266, i64(0), "error: timetz: expected 12 bytes, got 8"},
        {1266, i64(0) + i64(0), "error: timetz: expected 12 bytes, got 16"},
    });
}

// Months fold into days with 12 months as 365 days and each other month as 30 days. For example,
// 13 months plus 1 day gives 365 + 30 + 1 = 396. Microseconds keep their sign, split into seconds
// and remainder.
TEST(DatetimeCodec, IntervalsBecomeDaysSecondsMicroseconds) {
    // Concatenates the fields in wire order: microseconds, then days, then months, giving a
    // 16-byte payload.
    const auto interval = [](std::int64_t micros, std::int32_t days, std::int32_t months) {
        return i64(micros) + i32(days) + i32(months);
    };
    check_cases({
        {1186, interval(1'500'000, 1, 13), "interval 396d 1s 500000us"},  // 1 year 1 mon 1 day 00:00:01.5
        {1186, interval(0, 0, 12), "interval 365d 0s 0us"},
        {1186, interval(0, 0, -13), "interval -395d 0s 0us"},
        {1186, interval(-1'500'000, 2, 13), "interval 397d -1s -500000us"},
        {1186, interval(-1'500'000, 0, 0), "interval 0d -1s -500000us"},
        {1186, interval(kInt64Min, kInt32Min, kInt32Min),
         "interval -67466777938d -9223372036854s -775808us"},
        {1186, interval(0, 0, 0).substr(0, 15), "error: cannot decode interval: invalid interval length"},
        {1186, interval(0, 0, 0) + "x", "error: cannot decode interval: invalid interval length"},
    });
}

}  // namespace
}  // namespace zun::core
