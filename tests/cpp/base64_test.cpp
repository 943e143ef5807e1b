// Base64 as the SCRAM exchange uses it: RFC 4648 vectors and strict decoding.

#include "wire/auth/base64.hpp"

#include <gtest/gtest.h>

namespace zun::wire {
namespace {

// Copies each character into a byte vector, so a decoded result compares with the plain text byte
// for byte, including the embedded zero in the last vector.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, Rfc4648VectorsRoundTrip) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string_view("\xFB\xFF\x00", 3), "+/8A"},
    };
    for (const auto& [plain, encoded] : cases) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(base64_encode(plain), encoded);
        const auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes(plain));
    }
}

TEST(Base64, DecodingRefusesNonCanonicalText) {
    // Each of these must be refused: missing or extra padding, padding before the end, leading or
    // trailing white space, the URL-safe characters, and final characters with unused low bits
    // set.
    for (const std::string_view text :
         {"Zg", "Zg=", "Zm9", "Zm9vY", "Z===", "====", "Zg==Zg==", "Zm=v", "Zm9v\n", " Zm9v",
          "Zm9-", "Zm9_", "Zh==", "Zm9=" /* unused bits set */}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64_decode(text).has_value());
    }
}

}  // namespace
}  // namespace zun::wire
