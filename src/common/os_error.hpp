#pragma once

#include <string>

namespace zun {

// The system's description of an error number followed by " (os error N)",
// e.g. "Connection refused (os error 111)".
std::string os_error_text(int error_number);

}  // namespace zun
