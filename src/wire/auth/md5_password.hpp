#pragma once
// The PostgreSQL MD5 password scheme: what the client sends in answer to
// AuthenticationMD5Password.

#include "common/result.hpp"
#include "wire/errors/io_error.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zun::wire {

// "md5" followed by the lowercase hex of MD5(hex(MD5(password + user)) + salt).
// The password is only hashed, so any bytes (a zero byte included) are fine.
// Fails only when the crypto library refuses MD5 (a FIPS-only provider).
Result<std::string, IoError> md5_password_hash(std::string_view password,
                                               std::string_view user,
                                               const std::array<std::uint8_t, 4>& salt);

}  // namespace zun::wire
