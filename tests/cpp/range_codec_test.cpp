/*
 * Checks the range and multirange codecs on hand-built binary values, each decoded to text through
 * decode_text. A range is a flags byte followed by its present bounds, and those bounds decode by
 * the range's subtype. Malformed input must yield the exact error text. read_range_bound is also
 * driven directly over one shared cursor. A multirange is a four-byte count followed by ranges,
 * each wrapped with field().
 */
#include "core/codecs/range.hpp"

#include "decode_test_support.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

using namespace zun::core::test;

// The single flags byte that opens every range value here.
std::string flags(unsigned f) { return bytes({f}); }

// The expected texts show what each flag bit means: 0x01 empty, 0x02 lower inclusive, 0x04 upper
// inclusive, 0x08 lower infinite, 0x10 upper infinite. For example, 0x06 gives "[int 1,int 5]".
TEST(RangeCodec, BoundsAndTheirText) {
    const auto int4range = builtin(3904);
    const struct {
        std::string raw;
        std::string expected;
    } cases[] = {
        {flags(0x01), "range empty"},
        {flags(0x02) + field(i32(1)) + field(i32(5)), "range [int 1,int 5)"},
        {flags(0x06) + field(i32(1)) + field(i32(5)), "range [int 1,int 5]"},
        {flags(0x04) + field(i32(1)) + field(i32(5)), "range (int 1,int 5]"},
        {flags(0x00) + field(i32(1)) + field(i32(5)), "range (int 1,int 5)"},
        // An infinite side reads no bytes and is open whatever its inclusive bit.
        {flags(0x12) + field(i32(1)), "range [int 1,-)"},
        {flags(0x16) + field(i32(1)), "range [int 1,-)"},
        {flags(0x0C) + field(i32(5)), "range (-,int 5]"},
        {flags(0x18), "range (-,-)"},
        // A bound sent without value is absent too.
        {flags(0x06) + null_field() + field(i32(5)), "range (-,int 5]"},
    };
    // The expected text is streamed into the failure message so that a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(decode_text(int4range, c.raw), c.expected) << c.expected;

    // Bounds decode by the subtype: a daterange.
    EXPECT_EQ(decode_text(builtin(3912), flags(0x02) + field(i32(0)) + field(i32(1))),
              "range [date 2000-01-01,date 2000-01-02)");
}

// Truncated input reports "failed to fill whole buffer". Bytes left over once the bounds are read
// report "invalid message size".
TEST(RangeCodec, MalformedRanges) {
    const auto int4range = builtin(3904);
    const struct {
        std::string raw;
        std::string expected;
    } cases[] = {
        {"", "cannot decode range: failed to fill whole buffer"},
        {flags(0x01) + "x", "cannot decode range: invalid message size"},
        {flags(0x02) + bytes({0, 0}), "cannot decode range: failed to fill whole buffer"},
        {flags(0x02) + field(i32(1)), "cannot decode range: failed to fill whole buffer"},
        {flags(0x02) + i32(4) + bytes({0, 0}), "cannot decode range: invalid message size"},
        {flags(0x18) + "x", "cannot decode range: invalid message size"},
        {flags(0x02) + field(i32(1)) + field(i32(5)) + "x", "cannot decode range: invalid message size"},
        // A bound's own failure passes up as it is.
        {flags(0x02) + field(i16(1)) + field(i32(5)), "cannot decode int4: failed to fill whole buffer"},
    };
    // decode_text prefixes every failure with "error: ", so each expected cause is compared with
    // that prefix added.
    for (const auto& c : cases) EXPECT_EQ(decode_text(int4range, c.raw), "error: " + c.expected) << c.expected;
}

// The three calls share one cursor, so their order matters: the first reads the i32(7) field and
// the second reads the null field.
TEST(RangeCodec, ReadRangeBoundReportsTheBoundKind) {
    const std::string raw = field(i32(7)) + null_field();
    ByteCursor cursor(raw);
    // Flags 0x02 set the lower-inclusive bit, so the lower bound comes back Inclusive with the
    // field's bytes.
    auto inclusive = read_range_bound(0x02, cursor, kRangeLowerInfinite, kRangeLowerInclusive);
    ASSERT_TRUE(inclusive.has_value());
    EXPECT_EQ(inclusive->kind, RangeBound::Kind::Inclusive);
    EXPECT_EQ(inclusive->bytes, i32(7));

    // The upper-inclusive bit is clear in 0x02, so the bound is Exclusive, and its null field
    // yields no bytes.
    auto exclusive = read_range_bound(0x02, cursor, kRangeUpperInfinite, kRangeUpperInclusive);
    ASSERT_TRUE(exclusive.has_value());
    EXPECT_EQ(exclusive->kind, RangeBound::Kind::Exclusive);
    EXPECT_FALSE(exclusive->bytes.has_value());

    // With the upper-infinite bit set, the bound is Unbounded and reads nothing, even with the
    // cursor already empty.
    auto unbounded = read_range_bound(0x10, cursor, kRangeUpperInfinite, kRangeUpperInclusive);
    ASSERT_TRUE(unbounded.has_value());
    EXPECT_EQ(unbounded->kind, RangeBound::Kind::Unbounded);
    EXPECT_TRUE(cursor.empty());
}

// A count of 0 gives "{}". Bytes after the counted ranges are ignored, as "ignored" shows. A count
// of 2147483647 fails on the first missing range length rather than up front.
TEST(MultirangeCodec, RangesInOrder) {
    const auto int4multirange = builtin(4451);
    // Each range body is wrapped as one field before it is appended.
    const auto range = [](std::string body) { return field(body); };
    const struct {
        std::string raw;
        std::string expected;
    } cases[] = {
        {i32(0), "multirange {}"},
        {i32(2) + range(flags(0x02) + field(i32(1)) + field(i32(3))) + range(flags(0x12) + field(i32(7))),
         "multirange {[int 1,int 3), [int 7,-)}"},
        {i32(1) + range(flags(0x01)) + "ignored", "multirange {empty}"},
        {bytes({0, 0, 1}), "error: multirange too short: 3 bytes"},
        {i32(-1), "error: multirange: negative range count -1"},
        {i32(1) + bytes({0, 0}), "error: multirange: truncated range length"},
        {i32(2) + range(flags(0x01)), "error: multirange: truncated range length"},
        {i32(1) + i32(-2), "error: multirange: negative range length -2"},
        {i32(1) + i32(5) + flags(0x01), "error: multirange: truncated range body"},
        {i32(2147483647), "error: multirange: truncated range length"},
        // A range's own failure passes up as it is.
        {i32(1) + range(flags(0x01) + "x"), "error: cannot decode range: invalid message size"},
    };
    // These expected strings already carry the "error: " prefix where a case fails, so no prefix
    // is added here.
    for (const auto& c : cases) EXPECT_EQ(decode_text(int4multirange, c.raw), c.expected) << c.expected;
}

}  // namespace
}  // namespace zun::core
