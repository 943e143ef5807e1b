#pragma once
// The start-up user name when the configuration names none: the effective
// user of the process, as the system's password database knows it.

#include "common/result.hpp"
#include "wire/errors/io_error.hpp"

#include <string>

namespace zun::wire {

// Fails with the lookup's operating-system error, "Null record" when the
// user has no entry (or an entry without a name), "Empty record" for an
// empty name, and an invalid-data error for a name that is not UTF-8.
Result<std::string, IoError> os_user_name();

}  // namespace zun::wire
