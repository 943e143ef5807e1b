#include "common/small_blocks.hpp"

#include <malloc.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace zun::detail {

namespace {

// Classes follow glibc's chunk sizes (16-byte steps, 8 bytes of header), so
// a block malloc made for a class's capacity is filed under that same class
// when it comes back.
constexpr std::size_t kClasses = 64;  // capacities 24, 40, ..., 1032
constexpr std::size_t kThreadBlocks = 16;
constexpr std::size_t kDepotBlocks = 64;

constexpr std::size_t capacity_of(std::size_t cls) noexcept { return (cls + 2) * 16 - 8; }
static_assert(capacity_of(kClasses - 1) == kLargestSmallBlock);

// The smallest class whose blocks hold `size` bytes.
constexpr std::size_t class_for_size(std::size_t size) noexcept { return size <= 24 ? 0 : (size + 8 + 15) / 16 - 2; }

// The largest class a block of `usable` bytes can serve (its capacity at
// most `usable`); kClasses or more for a block too large to keep.
constexpr std::size_t class_for_block(std::size_t usable) noexcept { return (usable + 8) / 16 - 2; }

struct ThreadBin {
    std::uint32_t count = 0;
    std::array<void*, kThreadBlocks> blocks{};
};

struct ThreadBlocks {
    std::array<ThreadBin, kClasses> bins{};
};

struct alignas(64) DepotBin {
    std::atomic<bool> held{false};
    std::uint32_t count = 0;
    std::array<void*, kDepotBlocks> blocks{};

    // One try: a bin held by another thread is passed by.
    bool try_hold() noexcept {
        return !held.load(std::memory_order_relaxed) && !held.exchange(true, std::memory_order_acquire);
    }
    void let_go() noexcept { held.store(false, std::memory_order_release); }
};

std::array<DepotBin, kClasses> g_depot;

// A forked child has only the thread that forked, which was in no take or
// give: a class held at the fork was held by a thread the child does not
// have, maybe in the middle of an update. Its blocks are given up (they may
// be half-listed) and the class is in use again.
void forget_parent_holds() noexcept {
    for (DepotBin& bin : g_depot) {
        if (!bin.held.load(std::memory_order_relaxed)) continue;
        bin.count = 0;
        bin.held.store(false, std::memory_order_relaxed);
    }
}

[[maybe_unused]] const int g_fork_reset_registered = pthread_atfork(nullptr, nullptr, forget_parent_holds);

// Where the calling thread's blocks are: null before its first use, the
// `ended` marker once its thread-local storage is being torn down.
ThreadBlocks* const ended = reinterpret_cast<ThreadBlocks*>(std::uintptr_t{1});
thread_local ThreadBlocks* t_blocks = nullptr;

struct ThreadEnd {
    bool armed = false;
    ~ThreadEnd() {
        flush_small_blocks();
        std::free(t_blocks == ended ? nullptr : t_blocks);
        t_blocks = ended;
    }
};
thread_local ThreadEnd t_end;

ThreadBlocks* thread_blocks() noexcept {
    ThreadBlocks* blocks = t_blocks;
    if (blocks == nullptr) [[unlikely]] {
        // calloc, not new: this runs inside operator new.
        blocks = static_cast<ThreadBlocks*>(std::calloc(1, sizeof(ThreadBlocks)));
        if (blocks == nullptr) return nullptr;
        t_blocks = blocks;
        // The first use of t_end registers its destructor for this thread.
        t_end.armed = true;
    }
    return blocks == ended ? nullptr : blocks;
}

// Moves up to `want` blocks from the depot into `bin`.
void refill(ThreadBin& bin, DepotBin& depot, std::uint32_t want) noexcept {
    if (!depot.try_hold()) return;
    while (want-- > 0 && depot.count > 0) bin.blocks[bin.count++] = depot.blocks[--depot.count];
    depot.let_go();
}

// Moves up to `give` blocks from `bin` into the depot, as far as it has room.
void spill(ThreadBin& bin, DepotBin& depot, std::uint32_t give) noexcept {
    if (!depot.try_hold()) return;
    while (give-- > 0 && bin.count > 0 && depot.count < kDepotBlocks) depot.blocks[depot.count++] = bin.blocks[--bin.count];
    depot.let_go();
}

}  // namespace

void* take_small_block(std::size_t size) noexcept {
    if (!kKeepsSmallBlocks || size > kLargestSmallBlock) return std::malloc(size == 0 ? 1 : size);
    const std::size_t cls = class_for_size(size);
    ThreadBlocks* blocks = thread_blocks();
    if (blocks == nullptr) return std::malloc(capacity_of(cls));
    ThreadBin& bin = blocks->bins[cls];
    if (bin.count == 0) refill(bin, g_depot[cls], kThreadBlocks / 2);
    if (bin.count > 0) return bin.blocks[--bin.count];
    return std::malloc(capacity_of(cls));
}

void give_small_block(void* block) noexcept {
    if (block == nullptr) return;
    if (!kKeepsSmallBlocks) return std::free(block);
    const std::size_t cls = class_for_block(malloc_usable_size(block));
    ThreadBlocks* blocks = cls < kClasses ? thread_blocks() : nullptr;
    if (blocks == nullptr) return std::free(block);
    ThreadBin& bin = blocks->bins[cls];
    if (bin.count == kThreadBlocks) spill(bin, g_depot[cls], kThreadBlocks / 2);
    if (bin.count == kThreadBlocks) return std::free(block);
    bin.blocks[bin.count++] = block;
}

void flush_small_blocks() noexcept {
    ThreadBlocks* blocks = t_blocks;
    if (blocks == nullptr || blocks == ended) return;
    for (std::size_t cls = 0; cls < kClasses; ++cls) {
        ThreadBin& bin = blocks->bins[cls];
        spill(bin, g_depot[cls], kThreadBlocks);
        while (bin.count > 0) std::free(bin.blocks[--bin.count]);
    }
}

}  // namespace zun::detail
