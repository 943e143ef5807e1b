#pragma once
// A provider's expiry given as seconds since the POSIX epoch, checked and
// turned into a wall-clock time.

#include "common/result.hpp"
#include "core/credentials/credential.hpp"

#include <string>

namespace zun::core {

// The shortest decimal that reads back as `x`, never with an exponent
// (1e20 as twenty zeros after a 1, 3.0 as 3); "inf", "-inf", "NaN".
std::string plain_decimal(double x);

// Negative, NaN, infinite and too large values are refused with their text.
// An instant past the end of the system clock's range (year 2262 and on)
// becomes that end: it is never reached while this process runs.
Result<WallTime, std::string> expires_at_to_system_time(double seconds);

}  // namespace zun::core
