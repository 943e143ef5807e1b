#include "core/statements/sql_digest.hpp"
#include "core/statements/stmt_gate.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

TEST(SqlDigest, MatchesSipHash13WithZeroKeysOverTextAndFfByte) {
    // Reference values from an independent SipHash-1-3 implementation.
    const struct {
        std::string_view text;
        std::uint64_t digest;
    } cases[] = {
        {"", 0x30406ea523c53defULL},
        {"a", 0x719b50b9a4f0e9f3ULL},
        {"SELECT ", 0x90557f9cfa09cef3ULL},           // 7 bytes: the suffix fills a word
        {"SELECT 1", 0x224d630126d8ca3fULL},          // one whole word, suffix alone
        {"0123456789abcde", 0x8283e94c24e84630ULL},   // 15 bytes
        {"0123456789abcdef", 0x3cdd3ee8e7c8d0cbULL},  // two whole words
        {"SELECT * FROM t WHERE id = $1", 0x21b4ee2dc1b00b26ULL},
        {"SELECT '\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e'", 0x7d71c3232f235312ULL},  // multi-byte UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(sql_digest(c.text), c.digest);
    }
}

TEST(SqlDigest, AnyByteDifferenceChangesTheKey) {
    EXPECT_NE(sql_digest("SELECT 1"), sql_digest("select 1"));
    EXPECT_NE(sql_digest("SELECT 1"), sql_digest("SELECT  1"));
    EXPECT_NE(sql_digest("SELECT 1"), sql_digest("SELECT 1 -- c"));
    // The digest reads only the view, not what lies beyond it.
    const std::string longer = "SELECT 1; SELECT 2";
    EXPECT_EQ(sql_digest(std::string_view(longer).substr(0, 8)), sql_digest("SELECT 1"));
}

// The uses of one text on which should_prepare answers true, out of `uses`.
std::vector<int> cached_uses(StmtGate& gate, std::string_view sql, int uses) {
    std::vector<int> out;
    for (int i = 1; i <= uses; ++i)
        if (gate.should_prepare(sql)) out.push_back(i);
    return out;
}

TEST(StmtGate, TextIsCachedFromTheThresholdUseOn) {
    const struct {
        std::uint32_t threshold;
        std::vector<int> cached;
    } cases[] = {
        {0, {1, 2, 3, 4, 5, 6}},
        {1, {1, 2, 3, 4, 5, 6}},
        {2, {2, 3, 4, 5, 6}},
        {5, {5, 6}},
        {7, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        StmtGate gate(c.threshold);
        EXPECT_EQ(cached_uses(gate, "SELECT 1", 6), c.cached);
    }
}

TEST(StmtGate, ThresholdBelowTwoCountsNothing) {
    for (std::uint32_t threshold : {0u, 1u}) {
        StmtGate gate(threshold);
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(gate.should_prepare("SELECT " + std::to_string(i)));
        EXPECT_EQ(gate.counted_texts(), 0u);
    }
}

TEST(StmtGate, TextsThatDifferInAnyByteAreCountedApart) {
    StmtGate gate(2);
    EXPECT_FALSE(gate.should_prepare("SELECT 1"));
    EXPECT_FALSE(gate.should_prepare("select 1"));
    EXPECT_FALSE(gate.should_prepare("SELECT  1"));
    EXPECT_FALSE(gate.should_prepare("SELECT 1 /* x */"));
    EXPECT_TRUE(gate.should_prepare("SELECT 1"));
    EXPECT_EQ(gate.counted_texts(), 4u);
}

TEST(StmtGate, TextBeyondTheCapRestartsEveryCount) {
    StmtGate gate(2);
    EXPECT_FALSE(gate.should_prepare("kept"));
    for (std::size_t i = 1; i < STMT_GATE_CAP; ++i) gate.should_prepare("filler " + std::to_string(i));
    ASSERT_EQ(gate.counted_texts(), STMT_GATE_CAP);

    // A counted text only increments, even with the map full.
    EXPECT_TRUE(gate.should_prepare("kept"));
    EXPECT_EQ(gate.counted_texts(), STMT_GATE_CAP);

    // The next new text wipes all counts and counts itself once.
    EXPECT_FALSE(gate.should_prepare("newcomer"));
    EXPECT_EQ(gate.counted_texts(), 1u);
    EXPECT_TRUE(gate.should_prepare("newcomer"));
    EXPECT_FALSE(gate.should_prepare("kept"));  // starts from zero again
    EXPECT_TRUE(gate.should_prepare("kept"));
    EXPECT_EQ(gate.counted_texts(), 2u);
}

// Runs `uses` uses of every text on each of `threads` threads, interleaved,
// and returns per text how many uses were sent through the cache.
std::vector<int> cached_from_threads(StmtGate& gate, const std::vector<std::string>& texts, int threads,
                                     int uses) {
    std::vector<std::atomic<int>> cached(texts.size());
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < uses; ++i)
                for (std::size_t k = 0; k < texts.size(); ++k)
                    if (gate.should_prepare(texts[k])) ++cached[k];
        });
    }
    for (auto& thread : pool) thread.join();
    std::vector<int> out;
    for (auto& c : cached) out.push_back(c.load());
    return out;
}

TEST(StmtGate, ConcurrentUsesAreEachCountedOnce) {
    // Counts 1 to threshold-1 are each reached by exactly one use, so the
    // totals are exact only if no update is lost or doubled.
    constexpr int kThreads = 8;
    constexpr int kUses = 500;
    const std::vector<std::string> texts = {"SELECT a", "SELECT b", "SELECT c"};
    const int per_text = kThreads * kUses;

    StmtGate gate(1500);
    EXPECT_EQ(cached_from_threads(gate, texts, kThreads, kUses),
              std::vector<int>(texts.size(), per_text - 1499));

    // Only the very last use of each text reaches a threshold equal to the
    // number of uses.
    StmtGate exact(static_cast<std::uint32_t>(per_text));
    EXPECT_EQ(cached_from_threads(exact, texts, kThreads, kUses), std::vector<int>(texts.size(), 1));
    EXPECT_EQ(exact.counted_texts(), texts.size());
}

}  // namespace
}  // namespace zun::core
