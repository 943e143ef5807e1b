#include "common/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace zun {

std::string os_error_text(int error_number) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = ::strerror_r(error_number, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace zun
