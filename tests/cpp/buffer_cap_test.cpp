#include "wire/protocol/buffer_cap.hpp"

#include "wire/protocol/encode_bind.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zun::wire {
namespace {

TEST(BufferCap, ParsesTheEnvironmentValue) {
    const struct {
        std::optional<std::string_view> raw;
        std::uint64_t cap;
    } cases[] = {
        {std::nullopt, 524288},
        {" 1048576 ", 1048576},
        {"+65536", 65536},
        {"0", 0},
        {"100", 100},
        {"007", 7},
        {"\t\n 42\r\x0b\x0c", 42},
        // Unicode white space: NBSP, ideographic space, line separator, NEL.
        {"\xc2\xa0" "42\xe3\x80\x80", 42},
        {"\xe2\x80\xa8" "9\xc2\x85", 9},
        {"18446744073709551615", UINT64_MAX},
        // Everything else falls back to the default.
        {"-1", 524288},
        {"abc", 524288},
        {"", 524288},
        {"   ", 524288},
        {"+", 524288},
        {"++1", 524288},
        {"1 2", 524288},
        {"1k", 524288},
        {"18446744073709551616", 524288},
        {"\xe2\x80\x8b" "5", 524288},  // zero-width space is not white space
        {"\xff" "5", 524288},          // not UTF-8
        {"5\xc3", 524288},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_buffer_cap(c.raw), c.cap) << (c.raw ? std::string(*c.raw) : "<unset>");
    }
}

// Run only as a child of LoadsOnceFromTheEnvironment, in a fresh process
// whose KD_PG_BUF_CAP_BYTES that test chose and whose expected cap is in
// ZUN_EXPECTED_CAP.
TEST(BufferCap, DISABLED_ChildLoadsTheCapOnce) {
    const std::uint64_t expected = std::stoull(std::getenv("ZUN_EXPECTED_CAP"));
    EXPECT_EQ(load_buffer_cap(), expected);
    ::setenv("KD_PG_BUF_CAP_BYTES", "12345", 1);
    EXPECT_EQ(load_buffer_cap(), expected);  // read once, not again
}

TEST(BufferCap, LoadsOnceFromTheEnvironment) {
    const struct {
        const char* raw;  // nullptr: unset
        const char* expected;
    } cases[] = {{nullptr, "524288"}, {"4096", "4096"}, {" 0 ", "0"}, {"junk", "524288"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw ? c.raw : "<unset>");
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            if (c.raw)
                ::setenv("KD_PG_BUF_CAP_BYTES", c.raw, 1);
            else
                ::unsetenv("KD_PG_BUF_CAP_BYTES");
            ::setenv("ZUN_EXPECTED_CAP", c.expected, 1);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, STDOUT_FILENO);
            ::execl("/proc/self/exe", "zun_tests", "--gtest_filter=BufferCap.DISABLED_ChildLoadsTheCapOnce",
                    "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(ShrinkIfOversized, AppliesTheCapOnlyToEmptyBuffers) {
    const struct {
        std::uint64_t cap;
        std::size_t capacity;
        bool holds_bytes;
        std::size_t capacity_after;
    } cases[] = {
        {524288, 600000, false, kBufferBaseCapacity},
        {524288, 524288, false, 524288},
        {524288, 600000, true, 600000},
        {0, 600000, false, 600000},            // 0 disables the cap
        {100, 8192, false, 8192},              // the limit is never below 8192
        {100, 8193, false, kBufferBaseCapacity},
        {1048576, 600000, false, 600000},
    };
    for (const auto& c : cases) {
        BytesMut buf(c.capacity);
        if (c.holds_bytes) buf.put_u8(1);
        shrink_if_oversized(buf, c.cap);
        EXPECT_EQ(buf.capacity(), c.capacity_after) << c.cap << " / " << c.capacity;
        EXPECT_EQ(buf.size(), c.holds_bytes ? 1u : 0u);
    }
}

// The encode buffer after a request was split off: what counts is the
// capacity left behind the split, and the request survives the shrink.
TEST(ShrinkIfOversized, DecidesOnTheCapacityLeftBehindASplit) {
    const std::string sql(100, 'x');
    const struct {
        std::size_t capacity;
        std::size_t capacity_after;
    } cases[] = {
        {600106, kBufferBaseCapacity},  // 600000 left behind the 106-byte Query
        {524394, 524288},               // exactly the cap left: kept
    };
    for (const auto& c : cases) {
        BytesMut buf(c.capacity);
        ASSERT_TRUE(write_simple_query(sql, buf).has_value());
        const Bytes request = buf.split();
        ASSERT_EQ(request.size(), 106u);
        shrink_if_oversized(buf, kDefaultBufferCap);
        EXPECT_EQ(buf.capacity(), c.capacity_after);
        EXPECT_EQ(request.view().substr(5), sql + '\0');
    }
}

}  // namespace
}  // namespace zun::wire
