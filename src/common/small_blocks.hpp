#pragma once
// Small blocks kept for reuse, per thread, instead of going back to the C
// allocator at once.
//
// An awaitable statement hands its state from the event loop's thread to a
// runtime worker and its outcome back: about a dozen small objects a query
// are allocated on one of the two threads and freed on the other. glibc
// keeps a freed block in the freeing thread's cache only up to a few per
// size, and never hands it back to the thread that wants that size next, so
// in that pattern nearly every allocation and every free takes the arena
// lock of the other thread, which the two then contend for.
//
// Here each thread keeps up to a few blocks of each size class, and passes
// half of a full class on to a shared depot, from which a thread whose class
// ran empty takes a batch: a block freed on the worker reaches the loop's
// thread in a batch, at the cost of one uncontended exchange.
//
// Every block is one that malloc made, and goes back to free() unchanged
// when it is not kept, so blocks from here and from malloc may be freed
// either way. A depot class that another thread holds is passed by (the
// block is made or freed by malloc instead), so nothing ever waits; a child
// process after fork gives up what a class held by another thread of its
// parent listed, and uses the class again.
// Sanitizer builds keep nothing, so a use after free still shows.

#include "common/sanitizer.hpp"

#include <cstddef>

namespace zun::detail {

// The largest size served from the kept blocks; larger ones go to malloc.
inline constexpr std::size_t kLargestSmallBlock = 1032;

// Whether blocks are kept at all: not in sanitizer builds.
#if defined(ZUN_ADDRESS_SANITIZER)
inline constexpr bool kKeepsSmallBlocks = false;
#else
inline constexpr bool kKeepsSmallBlocks = true;
#endif

// A block of at least `size` bytes that free() accepts, or null when none can be had.
void* take_small_block(std::size_t size) noexcept;

// Keeps `block` (from malloc, or from take_small_block) for a later take, or
// frees it. Null is ignored.
void give_small_block(void* block) noexcept;

// What the calling thread keeps goes to the depot, or is freed: for tests,
// and at the thread's end.
void flush_small_blocks() noexcept;

}  // namespace zun::detail
