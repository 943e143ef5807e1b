/*
 * Keeps empty reusable buffers from holding more capacity than the cap allows. The cap comes from
 * KD_PG_BUF_CAP_BYTES, is parsed once and is kept for the whole process; shrink_if_oversized
 * compares each buffer against it.
 */
#include "wire/protocol/buffer_cap.hpp"

#include "common/decimal.hpp"
#include "common/settled_value.hpp"
#include "common/unicode_trim.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cstdlib>

namespace zun::wire {

std::uint64_t parse_buffer_cap(std::optional<std::string_view> raw) noexcept {
    // A missing value, a value that is not UTF-8, or text that parse_unsigned refuses falls back
    // to the default instead of failing.
    if (!raw || !is_valid_utf8(*raw)) return kDefaultBufferCap;
    return parse_unsigned<std::uint64_t>(trim_unicode_white_space(*raw)).value_or(kDefaultBufferCap);
}

namespace {

// Read from the environment at the first use, usually a connection's I/O
// task on a worker, and not again.
constinit SettledValue<std::uint64_t> g_buffer_cap;

}  // namespace

std::uint64_t load_buffer_cap() noexcept {
    return g_buffer_cap.get([] {
        const char* raw = std::getenv("KD_PG_BUF_CAP_BYTES");
        return parse_buffer_cap(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    });
}

bool exceeds_buffer_cap(std::uint64_t capacity, std::uint64_t cap) noexcept {
    // The base capacity is a floor, so a small cap never forces a shrink below it. For example,
    // with cap 1000 a capacity of 8192 is kept and 8193 exceeds it; with cap 0 nothing ever
    // exceeds.
    return cap != 0 && capacity > std::max<std::uint64_t>(cap, kBufferBaseCapacity);
}

void shrink_if_oversized(BytesMut& buffer, std::uint64_t cap) {
    // Only an empty buffer is replaced, so bytes still waiting in it are never dropped.
    if (buffer.empty() && exceeds_buffer_cap(buffer.capacity(), cap)) buffer.replace_with_fresh(kBufferBaseCapacity);
}

void shrink_if_oversized(BytesMut& buffer) { shrink_if_oversized(buffer, load_buffer_cap()); }

}  // namespace zun::wire
