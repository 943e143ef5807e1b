#pragma once
// The buffer cap: how much capacity the engine's reusable byte buffers (the
// encode buffer of every connection, the I/O task's read and write buffers)
// may keep while they are empty. Buffers grow freely while in use; an empty
// one that grew past the cap after an occasional large message is replaced
// by a fresh small one, so an idle connection does not hold on to it.

#include "common/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zun::wire {

inline constexpr std::uint64_t kDefaultBufferCap = 524288;
// The capacity reusable buffers start with and are reset to.
inline constexpr std::size_t kBufferBaseCapacity = 8192;

// The cap for a raw value of KD_PG_BUF_CAP_BYTES (nullopt: not set): the
// value trimmed of Unicode white space and read as an unsigned 64-bit
// decimal with an optional leading '+'; anything else, and a value that is
// not UTF-8, gives the default. 0 disables the cap.
std::uint64_t parse_buffer_cap(std::optional<std::string_view> raw) noexcept;

// The process-wide cap, read from the environment on the first call; later
// changes of the environment are not seen.
std::uint64_t load_buffer_cap() noexcept;

// Whether a buffer of `capacity` is more than an empty one may keep: above
// the larger of `cap` and kBufferBaseCapacity, unless `cap` is 0.
bool exceeds_buffer_cap(std::uint64_t capacity, std::uint64_t cap) noexcept;

// Replaces an empty buffer whose capacity exceeds the larger of the cap and
// kBufferBaseCapacity by a fresh one of kBufferBaseCapacity; any other buffer
// is left alone. Views split off the buffer keep its old storage alive.
void shrink_if_oversized(BytesMut& buffer);
void shrink_if_oversized(BytesMut& buffer, std::uint64_t cap);

}  // namespace zun::wire
