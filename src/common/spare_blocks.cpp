#include "common/spare_blocks.hpp"

#include "common/sanitizer.hpp"

#include <array>
#include <atomic>

namespace zun::detail {

namespace {

constexpr std::size_t kSmallestSize = std::size_t{64} * 1024;
constexpr std::size_t kShelves = 3;  // 64, 128 and 256 KiB
constexpr std::size_t kBlocksPerShelf = 4;

using Shelf = std::array<std::atomic<void*>, kBlocksPerShelf>;
std::array<Shelf, kShelves> g_shelves{};

// The shelf of a size, or null for a size that is not kept.
Shelf* shelf_for(std::size_t size) noexcept {
#if defined(ZUN_ADDRESS_SANITIZER)
    (void)size;
    return nullptr;
#else
    std::size_t shelf_size = kSmallestSize;
    for (auto& shelf : g_shelves) {
        if (size == shelf_size) return &shelf;
        shelf_size *= 2;
    }
    return nullptr;
#endif
}

}  // namespace

void* take_spare_block(std::size_t size) noexcept {
    Shelf* shelf = shelf_for(size);
    if (shelf == nullptr) return nullptr;
    for (auto& slot : *shelf) {
        // The plain load spares an empty slot the exclusive access an
        // exchange takes; the exchange decides.
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        if (void* block = slot.exchange(nullptr, std::memory_order_acquire)) return block;
    }
    return nullptr;
}

bool keep_spare_block(void* block, std::size_t size) noexcept {
    Shelf* shelf = shelf_for(size);
    if (shelf == nullptr) return false;
    for (auto& slot : *shelf) {
        void* empty = nullptr;
        // Release: whoever takes the block must see every write made to it
        // before it was let go.
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, block, std::memory_order_release, std::memory_order_relaxed))
            return true;
    }
    return false;
}

}  // namespace zun::detail
