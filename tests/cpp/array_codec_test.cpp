/*
 * Checks the binary array decoder and the int2vector/oidvector decoders by assembling raw wire
 * bytes and comparing the decoder's text rendering or error. header and int4_elements build the
 * payload field by field. decode_text turns either outcome into one string, with failures prefixed
 * by "error: ". Each table row is one payload and its exact expected text, so a change to the
 * shape rules or to any error wording shows up as a single failing row.
 */
#include "core/codecs/array.hpp"
#include "core/codecs/int_vector.hpp"

#include "decode_test_support.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

using namespace zun::core::test;

// Header of an array: the dimensions as (length, lower bound) pairs.
std::string header(std::vector<std::pair<std::int32_t, std::int32_t>> dims, std::uint32_t element_oid = 23,
                   std::int32_t has_null = 0) {
    // Layout written here: dimension count, has-null flag, element OID, then one (length, lower
    // bound) pair per dimension. An empty dims list gives a zero-dimension header.
    std::string out = i32(static_cast<std::int32_t>(dims.size())) + i32(has_null) + u32(element_oid);
    for (const auto& [length, lower] : dims) out += i32(length) + i32(lower);
    return out;
}

// Each present value is written as a field holding four bytes, and each nullopt as a null field.
// That lets one list mix values and NULLs in element order.
std::string int4_elements(std::vector<std::optional<std::int32_t>> values) {
    std::string out;
    for (const auto& v : values) out += v ? field(i32(*v)) : null_field();
    return out;
}

// Elements fill the innermost dimension first. With dims {2,1},{3,1} the six values 1..6 become
// two lists of three. Six dimensions of length 1 give six levels of nesting around the single
// element.
TEST(ArrayCodec, ShapesBecomeNestedLists) {
    const auto int4_array = builtin(1007);
    const struct {
        std::string raw;
        std::string expected;
    } cases[] = {
        {header({}), "[]"},
        {header({{3, 1}}, 23, 1) + int4_elements({1, std::nullopt, 3}), "[int 1, null, int 3]"},
        {header({{0, 1}}), "[]"},
        // Lower bounds do not shift anything: '[5:6]={7,8}'.
        {header({{2, 5}}) + int4_elements({7, 8}), "[int 7, int 8]"},
        {header({{2, 1}, {3, 1}}) + int4_elements({1, 2, 3, 4, 5, 6}),
         "[[int 1, int 2, int 3], [int 4, int 5, int 6]]"},
        {header({{3, 1}, {1, 1}}) + int4_elements({1, 2, 3}), "[[int 1], [int 2], [int 3]]"},
        {header({{2, 1}, {1, 1}, {2, 1}}) + int4_elements({1, 2, 3, 4}), "[[[int 1, int 2]], [[int 3, int 4]]]"},
        {header({{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}) + int4_elements({9}),
         "[[[[[[int 9]]]]]]"},
    };
    // Streaming c.expected labels the failing row, because the table rows have no names of their
    // own.
    for (const auto& c : cases) EXPECT_EQ(decode_text(int4_array, c.raw), c.expected) << c.expected;
}

// Truncated headers and counts fail first, then per-element errors. 65536 × 65536 = 4294967296
// elements is refused before any element is read. Seven dimensions are refused where six were
// accepted above. Bytes left after the last element count as a length error.
TEST(ArrayCodec, MalformedArraysAreRefusedWithTheirReason) {
    const auto int4_array = builtin(1007);
    const struct {
        std::string raw;
        std::string expected;
    } cases[] = {
        {"", "cannot decode array: failed to fill whole buffer"},
        {i32(1) + i32(0), "cannot decode array: failed to fill whole buffer"},
        {i32(-1) + i32(0) + u32(23), "cannot decode array: invalid dimension count"},
        {i32(2) + i32(0) + u32(23) + i32(1) + i32(1), "cannot decode array: failed to fill whole buffer"},
        {header({{-1, 1}}), "cannot decode array: invalid dimension size"},
        {header({{65536, 1}, {65536, 1}}), "cannot decode array: too many array elements"},
        {header({{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}) + int4_elements({1}),
         "array has more than 6 dimensions"},
        // A huge announced count is read element by element, not allocated up front.
        {header({{2147483647, 1}}), "cannot decode array element: failed to fill whole buffer"},
        {header({{2, 1}}) + int4_elements({1}) + bytes({0, 0}),
         "cannot decode array element: failed to fill whole buffer"},
        {header({{1, 1}}) + i32(8) + i32(1), "cannot decode array element: invalid value length"},
        {header({{1, 1}}) + int4_elements({1}) + "x",
         "cannot decode array element: invalid message length: arrayvalue not drained"},
        {header({}) + "x", "cannot decode array element: invalid message length: arrayvalue not drained"},
        {header({{2, 1}, {0, 1}}), "array dimension of length 0 in a multi-dimensional array"},
        // The element's own failure, unprefixed by the array.
        {header({{1, 1}}) + field(i16(1)), "cannot decode int4: failed to fill whole buffer"},
    };
    // The "error: " prefix is added here, so each table row holds only the decoder's own wording.
    for (const auto& c : cases) EXPECT_EQ(decode_text(int4_array, c.raw), "error: " + c.expected) << c.expected;
}

// The element decoder is picked from the array type passed to builtin. The last case gives a
// header OID of 25 yet still decodes the element as an int.
TEST(ArrayCodec, ElementsDecodeByTheElementType) {
    // text[] with a NULL, and a 1-D array of ranges (int4range[]).
    EXPECT_EQ(decode_text(builtin(1009), header({{2, 1}}, 25) + field("a") + null_field()), "[text \"a\", null]");
    EXPECT_EQ(decode_text(builtin(3905), header({{1, 1}}, 3904) + field(bytes({0x01}))), "[range empty]");
    // The element OID in the header is not consulted.
    EXPECT_EQ(decode_text(builtin(1007), header({{1, 1}}, 25) + int4_elements({4})), "[int 4]");
}

// format_int_vector joins the values with single spaces and writes NULL for a missing one. An
// empty vector gives an empty string. The table then runs the two vector types through the array
// header path.
TEST(IntVector, RendersAsBlankSeparatedNumbers) {
    const std::vector<std::optional<std::int16_t>> smalls = {1, -2, std::nullopt};
    EXPECT_EQ(format_int_vector(smalls), "1 -2 NULL");
    const std::vector<std::optional<std::uint32_t>> oids = {4294967295u};
    EXPECT_EQ(format_int_vector(oids), "4294967295");
    EXPECT_EQ(format_int_vector(std::vector<std::optional<std::uint32_t>>{}), "");

    // oid 22 appears as int2vector and 30 as oidvector in the expected errors. Their failures are
    // prefixed with the vector's own name rather than "array". More than one dimension is refused
    // even when every dimension has length 1.
    const struct {
        std::uint32_t oid;
        std::string raw;
        std::string expected;
    } cases[] = {
        {22, header({{2, 0}}, 21) + field(i16(1)) + field(i16(2)), "text \"1 2\""},
        {22, header({}, 21), "text \"\""},
        {30, header({{3, 0}}, 26) + field(u32(23)) + null_field() + field(u32(25)), "text \"23 NULL 25\""},
        {22, header({{1, 0}, {1, 0}}, 21) + field(i16(1)),
         "error: cannot decode int2vector: array contains too many dimensions"},
        {30, header({{-1, 0}}, 26), "error: cannot decode oidvector: invalid dimension size"},
        {22, header({{1, 0}}, 21) + field(i16(1)) + "x",
         "error: cannot decode int2vector: invalid message length: arrayvalue not drained"},
        {30, header({{1, 0}}, 26) + i32(4), "error: cannot decode oidvector: invalid value length"},
        {22, header({{1, 0}}, 21) + field(i32(1)), "error: cannot decode int2vector: invalid buffer size"},
        {30, header({{1, 0}}, 26) + field(i16(1)),
         "error: cannot decode oidvector: invalid buffer size for oid: expected 4 bytes, got 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text(builtin(c.oid), c.raw), c.expected) << c.expected;
}

}  // namespace
}  // namespace zun::core
