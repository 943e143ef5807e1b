#include "common/small_blocks.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace zun::detail {
namespace {

// Every test starts and ends with nothing kept by its thread, so that what
// one leaves does not decide what the next one takes.
class SmallBlocks : public ::testing::Test {
protected:
    void SetUp() override { flush_small_blocks(); }
    void TearDown() override { flush_small_blocks(); }
};

std::vector<void*> take_blocks(int count, std::size_t size) {
    std::vector<void*> blocks;
    for (int i = 0; i < count; ++i) blocks.push_back(take_small_block(size));
    return blocks;
}

// Gives every block back; returns them as a set, to compare with a later take.
std::set<void*> give_blocks(const std::vector<void*>& blocks) {
    for (void* block : blocks) give_small_block(block);
    return {blocks.begin(), blocks.end()};
}

TEST_F(SmallBlocks, ATakenBlockHoldsTheSizeAskedForAndFreeAcceptsIt) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{24}, std::size_t{25}, std::size_t{40},
                             std::size_t{41}, std::size_t{1031}, kLargestSmallBlock, kLargestSmallBlock + 1,
                             std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        void* block = take_small_block(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
        EXPECT_GE(malloc_usable_size(block), size);
        std::memset(block, 0xAB, size);
        std::free(block);
    }
}

TEST_F(SmallBlocks, AGivenBlockComesBackForItsSizeAndNoBlockTwice) {
    if (!kKeepsSmallBlocks) GTEST_SKIP() << "sanitizer builds keep nothing";
    const std::set<void*> first = give_blocks(take_blocks(8, 100));
    const std::vector<void*> again = take_blocks(8, 100);
    EXPECT_EQ(std::set<void*>(again.begin(), again.end()), first);
    give_blocks(again);
}

TEST_F(SmallBlocks, BlocksFromMallocAreKeptAndLargeOnesAreFreed) {
    if (!kKeepsSmallBlocks) GTEST_SKIP() << "sanitizer builds keep nothing";
    void* from_malloc = std::malloc(200);
    give_small_block(from_malloc);
    void* taken = take_small_block(200);
    EXPECT_EQ(taken, from_malloc);
    EXPECT_GE(malloc_usable_size(taken), 200u);
    give_small_block(taken);

    // Too large to keep: it goes back to free(), and a take of that size is malloc's.
    void* large = std::malloc(4096);
    give_small_block(large);
    void* other = take_small_block(4096);
    std::free(other);
    give_small_block(nullptr);
}

// The pattern the driver lives on: one thread makes blocks, another frees
// them, and the freed ones reach the making thread again through the depot.
// Each block arrives as it was written, so none was handed to two holders.
TEST_F(SmallBlocks, BlocksFreedOnAnotherThreadReachTheMakerIntactAndOnce) {
    constexpr int kRounds = 20000;
    constexpr std::size_t kSize = 160;
    std::vector<std::atomic<void*>> handed(64);
    std::atomic<bool> failed{false};
    std::thread freer([&] {
        int freed = 0;
        while (freed < kRounds) {
            for (auto& slot : handed) {
                void* block = slot.exchange(nullptr, std::memory_order_acquire);
                if (block == nullptr) continue;
                auto* stamp = static_cast<std::uint64_t*>(block);
                for (std::size_t i = 1; i < kSize / sizeof(std::uint64_t); ++i)
                    if (stamp[i] != stamp[0]) failed = true;
                give_small_block(block);
                ++freed;
            }
        }
        flush_small_blocks();
    });
    for (int made = 0; made < kRounds;) {
        for (auto& slot : handed) {
            if (made == kRounds) break;
            if (slot.load(std::memory_order_relaxed) != nullptr) continue;
            void* block = take_small_block(kSize);
            ASSERT_NE(block, nullptr);
            auto* stamp = static_cast<std::uint64_t*>(block);
            for (std::size_t i = 0; i < kSize / sizeof(std::uint64_t); ++i) stamp[i] = static_cast<std::uint64_t>(made);
            slot.store(block, std::memory_order_release);
            ++made;
        }
    }
    freer.join();
    EXPECT_FALSE(failed);
}

TEST_F(SmallBlocks, WhatAThreadKeepsOutlivesItForOtherThreads) {
    if (!kKeepsSmallBlocks) GTEST_SKIP() << "sanitizer builds keep nothing";
    std::set<void*> given;
    std::thread([&] { given = give_blocks(take_blocks(4, 300)); }).join();
    const std::vector<void*> taken = take_blocks(4, 300);
    EXPECT_EQ(std::set<void*>(taken.begin(), taken.end()), given);
    give_blocks(taken);
}

// A fork can come while another thread is inside the depot. The child has
// only the forking thread; it must still take and give every size, and get
// sound blocks.
TEST_F(SmallBlocks, AChildForkedWhileAnotherThreadTradesBlocksKeepsWorking) {
    // There every take and give is the sanitizer's own malloc and free, whose
    // locks a child forked in the middle of them never gets back.
    if (!kKeepsSmallBlocks) GTEST_SKIP() << "sanitizer builds keep nothing";
    std::atomic<bool> stop{false};
    std::thread trader([&] {
        std::vector<void*> held;
        while (!stop.load(std::memory_order_relaxed)) {
            for (std::size_t size = 1; size <= kLargestSmallBlock; size += 61) held.push_back(take_small_block(size));
            for (void* block : held) give_small_block(block);
            held.clear();
            flush_small_blocks();
        }
    });
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int pass = 0; pass < 50; ++pass) {
                std::vector<void*> held;
                for (std::size_t size = 1; size <= kLargestSmallBlock; size += 61) {
                    void* block = take_small_block(size);
                    if (block == nullptr) _exit(2);
                    std::memset(block, 0x5A, size);
                    held.push_back(block);
                }
                for (void* block : held) give_small_block(block);
                flush_small_blocks();
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    stop = true;
    trader.join();
}

}  // namespace
}  // namespace zun::detail
