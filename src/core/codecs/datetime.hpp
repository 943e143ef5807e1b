#pragma once
// date, time, timetz, timestamp, timestamptz and interval in binary.
// Dates count days and timestamps microseconds from 2000-01-01 (00:00:00, UTC
// for timestamptz). Dates and timestamps are kept within CivilDate's years;
// anything beyond, the server's 'infinity' and '-infinity' included, is
// refused as too large rather than clamped, since no finite value would be
// the right answer. The failure texts are the bare reasons; the caller says
// which type's value failed.

#include "common/result.hpp"
#include "core/codecs/decoded_value.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zun::core {

Result<DecodedValue::Date, std::string> decode_date(std::string_view raw);

// The count is taken modulo one day, so 24:00:00 reads as 00:00:00.
Result<DecodedValue::Time, std::string> decode_time(std::string_view raw);

// timestamp and timestamptz share the wire form; the caller knows which.
Result<DecodedValue::DateTime, std::string> decode_timestamp(std::string_view raw);

// Microseconds since midnight and the zone in seconds west of UTC, as the
// server sends it; the result holds the offset east of UTC. These failure
// texts are complete and name the type themselves.
Result<DecodedValue::TimeTz, std::string> decode_timetz(std::string_view raw);

// An interval as the server keeps it: three separate counts, since a month
// has no fixed length in days and a day none in seconds.
struct PgInterval {
    std::int64_t microseconds;
    std::int32_t days;
    std::int32_t months;

    static Result<PgInterval, std::string> from_sql(std::string_view raw);
};

// The interval as days, seconds and microseconds, a month counting 30 days
// and every full 12 months 5 days more (12 months give 365 days). Months are
// converted by magnitude and then signed, so -13 months give -395 days.
// Seconds are truncated toward zero and the microseconds keep the sign of
// the count.
DecodedValue::Interval interval_days(const PgInterval& interval) noexcept;

}  // namespace zun::core
