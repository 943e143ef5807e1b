#pragma once
// Large blocks kept for reuse instead of going back to the C allocator.
//
// A connection's read buffer is a block of tens or hundreds of kilobytes;
// once an answer read into it is handed over, the next answer needs a fresh
// block, and the one handed over is let go later, on whichever thread
// converted the rows. Freed and allocated again like that, such a block
// costs the allocator's lock on two threads, the return of its pages to the
// system and a page fault for each of them on the next use. Kept here, it is
// taken back as it is.
//
// Blocks are filed under the size their owner made them for (a byte
// buffer's capacity, its header aside). Only sizes of 64, 128 and 256 KiB
// are kept, a few blocks of each; anything else is the caller's to free.
// Every call is lock-free (a block changes hands by one atomic exchange), so
// it is safe from any thread and in a child after fork. Sanitizer builds
// keep nothing, so a use after the last release still shows.

#include <cstddef>

namespace zun::detail {

// A kept block filed under `size`, or null.
void* take_spare_block(std::size_t size) noexcept;

// Keeps `block`, made for `size`, for a later take; false when it is not kept
// and the caller must free it.
bool keep_spare_block(void* block, std::size_t size) noexcept;

}  // namespace zun::detail
