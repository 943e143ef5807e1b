#pragma once
// Reading a binary value front to back: big-endian integers and byte runs
// taken off the front of a borrowed buffer. Every read either takes all the
// bytes it needs or takes nothing and reports absence, so a decoder can name
// the field that ran short.

#include "common/big_endian.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

namespace zun::core {

class ByteCursor {
public:
    explicit ByteCursor(std::string_view bytes) noexcept : rest_(bytes) {}

    std::string_view rest() const noexcept { return rest_; }
    std::size_t remaining() const noexcept { return rest_.size(); }
    bool empty() const noexcept { return rest_.empty(); }

    template <class T>
        requires std::is_integral_v<T>
    std::optional<T> read() noexcept {
        if (rest_.size() < sizeof(T)) return std::nullopt;
        const T v = load_be<T>(rest_.data());
        rest_.remove_prefix(sizeof(T));
        return v;
    }

    std::optional<std::string_view> take(std::size_t n) noexcept {
        if (rest_.size() < n) return std::nullopt;
        const std::string_view part = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return part;
    }

private:
    std::string_view rest_;
};

}  // namespace zun::core
