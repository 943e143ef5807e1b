// The MD5 password answer, against values computed with Python's hashlib.

#include "wire/auth/md5_password.hpp"

#include <gtest/gtest.h>

namespace zun::wire {
namespace {

TEST(Md5Password, MatchesPostgresScheme) {
    struct Case {
        std::string password;
        std::string user;
        std::array<std::uint8_t, 4> salt;
        std::string_view expected;
    };
    const Case cases[] = {
        {"pencil", "user", {1, 2, 3, 4}, "md54376eb6913b38f9aaff38dc7cf19ca76"},
        {"", "", {0, 0, 0, 0}, "md591b86670dcd47857d222fa05653500aa"},
        // A zero byte is only hashed; salt bytes above 0x7F are taken as bytes.
        {std::string("p\0w", 3), "postgres", {0xFF, 0x80, 0x7F, 0x00},
         "md5dd1354dac0b3a375fa7d1df2d0025cb9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const auto hash = md5_password_hash(c.password, c.user, c.salt);
        ASSERT_TRUE(hash.has_value());
        EXPECT_EQ(*hash, c.expected);
    }
}

}  // namespace
}  // namespace zun::wire
