#pragma once
// Reading the big-endian integers of the wire format: one load and one byte
// swap, whatever the alignment.

#include <bit>
#include <cstring>
#include <type_traits>

namespace zun {

// The big-endian integer at `p` (sizeof(T) bytes).
template <class T>
    requires std::is_integral_v<T>
T load_be(const char* p) noexcept {
    using U = std::make_unsigned_t<T>;
    U v;
    std::memcpy(&v, p, sizeof(U));
    if constexpr (std::endian::native == std::endian::little && sizeof(U) > 1) {
        if constexpr (sizeof(U) == 2) {
            v = __builtin_bswap16(v);
        } else if constexpr (sizeof(U) == 4) {
            v = __builtin_bswap32(v);
        } else {
            static_assert(sizeof(U) == 8);
            v = __builtin_bswap64(v);
        }
    }
    return static_cast<T>(v);
}

}  // namespace zun
