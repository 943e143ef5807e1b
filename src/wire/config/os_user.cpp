#include "wire/config/os_user.hpp"

#include "wire/protocol/backend_message.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>

namespace zun::wire {

Result<std::string, IoError> os_user_name() {
    // Large enough for any real entry; getpwuid_r fails with ERANGE rather
    // than truncating, so an oversized entry is reported, not mangled.
    std::array<char, 16384> buffer;
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0) return IoError::from_errno(rc);
    if (found == nullptr || found->pw_name == nullptr) return IoError(IoErrorCategory::Other, "Null record");
    const std::string_view name(found->pw_name);
    if (name.empty()) return IoError(IoErrorCategory::Other, "Empty record");
    auto text = decode_utf8_text(name);
    if (!text) return IoError::invalid_data(std::move(text).error().message());
    return std::string(*text);
}

}  // namespace zun::wire
