#include "core/statements/sql_digest.hpp"

#include <bit>
#include <cstddef>
#include <cstring>

namespace zun::core {
namespace {

struct SipState {
    // Both keys are zero, so the initial words are the constants themselves.
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() noexcept {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    // One compression round per word: the "1" of SipHash-1-3.
    void compress(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        v0 ^= m;
    }

    // Three finalisation rounds: the "3".
    std::uint64_t finish() noexcept {
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// Little-endian whatever the host: the digest must not depend on it.
std::uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
    return m;
}

}  // namespace

std::uint64_t sql_digest(std::string_view sql) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(sql.data());
    const std::size_t n = sql.size();
    SipState s;

    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) s.compress(load_le(bytes + i, 8));

    // The text's last few bytes plus the 0xFF suffix: one word when they fill
    // it, otherwise they share the final word with the length byte.
    const std::size_t rest = n - i;
    std::uint64_t word = load_le(bytes + i, rest) | (std::uint64_t{0xff} << (8 * rest));
    const std::uint64_t length_byte = static_cast<std::uint64_t>((n + 1) & 0xff) << 56;
    if (rest == 7) {
        s.compress(word);
        word = 0;
    }
    s.compress(word | length_byte);
    return s.finish();
}

}  // namespace zun::core
