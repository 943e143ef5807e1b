/*
 * Tests a byte buffer that owns writable storage and hands out read-only views of it. BytesMut
 * writes into its storage and splits written bytes off its front as Bytes views that point into
 * the same storage without copying. A shared count keeps the storage alive until the last view or
 * buffer holding it goes, including across threads. reserve compacts storage the buffer holds
 * alone, and moves to fresh storage while views still share it. Large blocks are kept for reuse
 * only after their last view is dropped, so no block reaches two owners at once.
 */
#include "common/bytes.hpp"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zun {
namespace {

TEST(BytesMut, SplitToSharesStorageWithoutCopying) {
    BytesMut buf(64);
    buf.put_bytes("hello world");
    const char* front = buf.data();

    Bytes head = buf.split_to(5);
    EXPECT_EQ(head.view(), "hello");
    EXPECT_EQ(head.data(), front);
    EXPECT_EQ(buf.view(), " world");
    EXPECT_EQ(buf.data(), front + 5);
    // Capacity is counted from the buffer's own front, so splitting 5 bytes off 64 leaves 59.
    EXPECT_EQ(buf.capacity(), 64u - 5);

    Bytes rest = buf.split();
    EXPECT_EQ(rest.view(), " world");
    EXPECT_EQ(rest.data(), front + 5);
    EXPECT_TRUE(buf.empty());
    // After split() takes " world", all 11 written bytes are gone from the front: 64 - 11 = 53.
    EXPECT_EQ(buf.capacity(), 64u - 11);

    // Writing behind split-off views leaves them untouched.
    buf.put_bytes("!!");
    EXPECT_EQ(head.view(), "hello");
    EXPECT_EQ(rest.view(), " world");
    EXPECT_EQ(buf.view(), "!!");
}

TEST(BytesMut, ViewsKeepStorageAliveAfterTheBufferGoes) {
    Bytes kept;
    {
        BytesMut buf(16);
        buf.put_bytes("abcdef");
        kept = buf.split_to(3);
        // buf gets new storage of 8 bytes, and the old storage is now held only by kept.
        buf.replace_with_fresh(8);
        EXPECT_EQ(buf.capacity(), 8u);
        EXPECT_TRUE(buf.empty());
    }
    EXPECT_EQ(kept.view(), "abc");
    Bytes copy = kept;
    kept = Bytes();
    EXPECT_EQ(copy.view(), "abc");
}

TEST(BytesMut, ReserveReusesUniqueStorageByMovingBytesToTheFront) {
    BytesMut buf(16);
    buf.put_bytes("0123456789");
    const char* base = buf.data();
    (void)buf.split_to(8);  // dropped at once: the storage is unique again
    ASSERT_EQ(buf.capacity(), 8u);

    // Two bytes are held at offset 8 with 6 spare; moving them to the front leaves 14 spare, so
    // the same block serves and the capacity is back to 16.
    buf.reserve(10);
    EXPECT_EQ(buf.data(), base);
    EXPECT_EQ(buf.view(), "89");
    EXPECT_EQ(buf.capacity(), 16u);
}

TEST(BytesMut, ReserveMovesToFreshStorageWhileViewsShareIt) {
    BytesMut buf(16);
    buf.put_bytes("0123456789");
    const char* base = buf.data();
    Bytes view = buf.split_to(8);

    // The view still covers the first 8 bytes, so the buffer cannot move its bytes over them and
    // must copy "89" into new storage.
    buf.reserve(10);
    EXPECT_NE(buf.data(), base);
    EXPECT_EQ(buf.view(), "89");
    EXPECT_GE(buf.spare_capacity(), 10u);
    buf.put_bytes("abcdefghij");
    EXPECT_EQ(view.view(), "01234567");
    EXPECT_EQ(buf.view(), "89abcdefghij");
}

TEST(BytesMut, GrowsWhenFullAndKeepsItsBytes) {
    BytesMut buf;
    EXPECT_EQ(buf.capacity(), 0u);
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        buf.put_u8(static_cast<std::uint8_t>(i));
        expected.push_back(static_cast<char>(i));
    }
    EXPECT_EQ(buf.view(), expected);
    EXPECT_GE(buf.capacity(), 1000u);

    // Room already there: reserve keeps the storage.
    const char* data = buf.data();
    // Asking for exactly the spare room already present needs no growth.
    buf.reserve(buf.spare_capacity());
    EXPECT_EQ(buf.data(), data);
}

TEST(BytesMut, PutHelpersWriteBigEndian) {
    BytesMut buf;
    buf.put_u8(0xAB);
    buf.put_i16(-2);
    buf.put_u16(0x1234);
    buf.put_i32(-1);
    buf.put_u32(0x01020304);
    buf.put_cstr("hi");
    buf.put_cstr("");
    buf.put_bytes(std::string_view("\0x", 2));
    // Traced: 0xAB, -2 as FF FE, 12 34, -1 as four FF, 01 02 03 04, "hi" with its terminator, a
    // lone terminator for "", then zero and 'x': 19 bytes.
    EXPECT_EQ(buf.view(), std::string_view("\xAB\xFF\xFE\x12\x34\xFF\xFF\xFF\xFF\x01\x02\x03\x04hi\0\0\0x", 19));

    // These overwrite in place at byte offsets without changing the size: offset 1 is the i16,
    // offset 3 the u16, and offset 5 the i32.
    buf.set_i32_at(5, 0x0A0B0C0D);
    buf.set_i16_at(1, 7);
    buf.set_u16_at(3, 0xBEEF);
    EXPECT_EQ(buf.view().substr(0, 9), std::string_view("\xAB\x00\x07\xBE\xEF\x0A\x0B\x0C\x0D", 9));
}

TEST(BytesMut, TruncateAdvanceClearAndCommit) {
    BytesMut buf(32);
    buf.put_bytes("abcdef");
    // Truncating to more than the size changes nothing.
    buf.truncate(10);
    EXPECT_EQ(buf.view(), "abcdef");
    buf.truncate(4);
    EXPECT_EQ(buf.view(), "abcd");
    buf.advance(1);
    EXPECT_EQ(buf.view(), "bcd");
    // advance drops one byte from the front, so the capacity is 32 - 1 = 31.
    EXPECT_EQ(buf.capacity(), 31u);

    buf.reserve(3);
    std::memcpy(buf.spare_data(), "xyz", 3);
    // commit makes the 3 bytes written straight into spare space part of the view.
    buf.commit(3);
    EXPECT_EQ(buf.view(), "bcdxyz");

    buf.clear();
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.capacity(), 31u);  // clearing keeps the storage
}

TEST(BytesMut, MoveLeavesAnEmptyBuffer) {
    BytesMut a(8);
    a.put_bytes("abc");
    BytesMut b(std::move(a));
    EXPECT_EQ(b.view(), "abc");
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.capacity(), 0u);
    a = std::move(b);
    EXPECT_EQ(a.view(), "abc");
}

TEST(Bytes, SlicesShareStorage) {
    const Bytes all = Bytes::copy_from("0123456789");
    EXPECT_EQ(all.size(), 10u);

    const Bytes mid = all.slice(2, 6);
    EXPECT_EQ(mid.view(), "2345");
    EXPECT_EQ(mid.data(), all.data() + 2);
    EXPECT_TRUE(all.slice(4, 4).empty());

    // slice_ref turns a string_view lying inside all's bytes into a view of the same storage, here
    // at offset 7.
    const Bytes ref = all.slice_ref(all.view().substr(7, 2));
    EXPECT_EQ(ref.view(), "78");
    EXPECT_EQ(ref.data(), all.data() + 7);

    Bytes rest = all;
    const Bytes head = rest.split_to(3);
    EXPECT_EQ(head.view(), "012");
    EXPECT_EQ(rest.view(), "3456789");
    rest.advance(2);
    EXPECT_EQ(rest.view(), "56789");
    // split_to and advance on a copy move only that copy's window.
    EXPECT_EQ(all.view(), "0123456789");

    EXPECT_EQ(Bytes::copy_from("abc"), Bytes::copy_from("abc"));
    EXPECT_TRUE(Bytes::copy_from("").empty());
    EXPECT_TRUE(Bytes().view().empty());
}

// Views of one storage copied and dropped on several threads at once: the
// count must neither free the storage early nor leak it (run under the
// sanitizer build to see either).
TEST(Bytes, ReferenceCountingAcrossThreads) {
    BytesMut buf(1024);
    buf.put_bytes(std::string(1024, 'z'));
    const Bytes shared = buf.split();
    // After this only shared and its copies hold the 1024-byte storage, so the threads alone drive
    // its count.
    buf.replace_with_fresh(8);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([shared] {
            for (int i = 0; i < 20000; ++i) {
                Bytes copy = shared;
                Bytes part = copy.slice(i % 1024, 1024);
                (void)part;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(shared.view(), std::string(1024, 'z'));
}

// Large read buffers are kept for reuse once their last view goes; the
// sanitizer build keeps nothing, so that a use after release still shows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepsSpareBlocks = false;
#else
constexpr bool kKeepsSpareBlocks = true;
#endif
constexpr std::size_t kKeptCapacity = 128 * 1024;

TEST(BytesMut, ALargeBlockComesBackOnlyAfterItsLastViewGoes) {
    if (!kKeepsSpareBlocks) GTEST_SKIP() << "sanitizer builds keep no blocks";
    BytesMut buf(kKeptCapacity);
    buf.put_bytes(std::string(1000, 'a'));
    const char* first_block = buf.data();
    Bytes answer = buf.split();
    // The buffer lets go of the block, but answer still holds it.
    buf = BytesMut();

    // The view still holds the block: a new buffer must not get it.
    BytesMut next(kKeptCapacity);
    EXPECT_NE(next.data(), first_block);
    next.put_bytes(std::string(1000, 'b'));
    EXPECT_EQ(answer.view(), std::string(1000, 'a'));

    answer = Bytes();
    BytesMut again(kKeptCapacity);
    // Once the last view is gone, a buffer of the same capacity gets that block back, empty.
    EXPECT_EQ(again.data(), first_block);
    EXPECT_EQ(again.capacity(), kKeptCapacity);
    EXPECT_TRUE(again.empty());
}

// Blocks made on some threads and let go on others, as read buffers are:
// none may reach two owners at once (each owner's bytes stay its own).
TEST(BytesMut, KeptBlocksChangeHandsAcrossThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> damaged{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &damaged] {
            const std::size_t capacities[] = {64 * 1024, kKeptCapacity, 256 * 1024, 100 * 1024};
            for (int i = 0; i < 2000; ++i) {
                // (i + t) % 4 gives each thread a different capacity each round, so blocks of the
                // kept size are released and taken on different threads.
                const std::size_t capacity = capacities[(i + t) % 4];
                BytesMut buf(capacity);
                const std::string mark(64, static_cast<char>('a' + t));
                buf.put_bytes(mark);
                Bytes view = buf.split();
                buf = BytesMut();
                std::this_thread::yield();
                // If the block had been handed to another thread while this view held it, that
                // thread's mark would overwrite this one.
                if (view.view() != mark) damaged.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(damaged.load(), 0);
}

}  // namespace
}  // namespace zun
