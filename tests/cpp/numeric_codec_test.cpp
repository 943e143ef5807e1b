/*
 * Checks the PostgreSQL NUMERIC binary codec in both directions. PgNumericBin appends the wire
 * form of decimal text to a buffer, PgNumericText::from_sql turns wire bytes back into text, and
 * canonical_numeric_text runs text through both. The wire form is four big-endian 16-bit header
 * words (ndigits, weight, sign, dscale), then ndigits base-10000 digit words; words() builds such
 * bytes and word_at() reads them back. Encode tests compare exact bytes, decode tests exact text,
 * and failure tests exact messages, including that a failed encode leaves the output buffer
 * untouched.
 */
#include "core/codecs/numeric.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

// Builds wire bytes from 16-bit words: header fields first, then digit words.
std::string words(std::initializer_list<std::uint16_t> values) {
    std::string out;
    for (const std::uint16_t v : values) {
        // Each value goes out high byte first, so words({1, 2345}) yields the bytes 00 01 09 29.
        out.push_back(static_cast<char>(v >> 8));
        out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

// Starts from an empty string, so the result holds only the encoded bytes; a failure marks the
// test failed and prints the encoder's message, and the returned string is still compared by the
// caller.
std::string encode_ok(std::string_view text) {
    std::string out;
    const auto written = PgNumericBin{text}.to_sql(out);
    // error() is read only when there is no value, since the result holds one or the other.
    EXPECT_TRUE(written.has_value()) << text << ": " << (written ? "" : written.error());
    return out;
}

std::string encode_error(std::string_view text) {
    // Pre-filled with a marker so the check below can see whether a failing to_sql appended to or
    // cleared the buffer.
    std::string out = "kept";
    const auto written = PgNumericBin{text}.to_sql(out);
    EXPECT_FALSE(written.has_value()) << text;
    EXPECT_EQ(out, "kept") << "a failed encode must leave the buffer as it was: " << text;
    // Returns the error text, or an empty string when encoding unexpectedly succeeded, so the
    // caller's message comparison fails as well.
    return written ? std::string() : written.error();
}

std::string decode_ok(std::string_view raw) {
    const auto decoded = PgNumericText::from_sql(raw);
    EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error());
    return decoded ? decoded->text : std::string();
}

std::uint16_t word_at(const std::string& raw, std::size_t index) {
    // Reads the index-th word big-endian; each byte is cast to unsigned char first so a byte of
    // 0x80 or more is not sign-extended into the high bits.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(raw[2 * index]) << 8) |
                                      static_cast<unsigned char>(raw[2 * index + 1]));
}

TEST(NumericCodec, EncodesKnownByteLayouts) {
    // Worked layout for 12345.678: digits group outward from the decimal point as 1 | 2345 before
    // it and 678 padded to 6780 after it, giving ndigits 3, weight 1 (the first word counts units
    // of 10000^1) and dscale 3, the number of digits written after the point. 1e-6 is 0.000001,
    // whose all-zero first fraction word is dropped, so its one word 0100 sits at weight -2
    // (0xFFFE).
    const struct { std::string_view text; std::string bytes; } cases[] = {
        // ndigits, weight, sign, dscale, words...
        {"0", words({0, 0, 0x0000, 0})},
        {"-0.00", words({0, 0, 0x0000, 2})},
        {"0E-7", words({0, 0, 0x0000, 7})},
        {"1.2300", words({2, 0, 0x0000, 4, 1, 2300})},
        {"0.0001", words({1, 0xFFFF, 0x0000, 4, 1})},
        {"1e-6", words({1, 0xFFFE, 0x0000, 6, 100})},
        {"1E+2", words({1, 0, 0x0000, 0, 100})},
        {"100000000", words({1, 2, 0x0000, 0, 1})},
        {"12345.678", words({3, 1, 0x0000, 3, 1, 2345, 6780})},
        {"-0.5", words({1, 0xFFFF, 0x4000, 1, 5000})},
        {"00012.50", words({2, 0, 0x0000, 2, 12, 5000})},
        {"10000.00010000", words({3, 1, 0x0000, 8, 1, 0, 1})},
        {"1.5E+3", words({1, 0, 0x0000, 0, 1500})},
        {"-123456789e-3", words({3, 1, 0x4000, 3, 12, 3456, 7890})},
        {" -Infinity\n", words({0, 0, 0xF000, 0})},
        {"inf", words({0, 0, 0xD000, 0})},
        {"+INFINITY", words({0, 0, 0xD000, 0})},
        {"NaN", words({0, 0, 0xC000, 0})},
        {"sNaN", words({0, 0, 0xC000, 0})},
        {"-nan", words({0, 0, 0xC000, 0})},
    };
    // 10000.00010000 shows which zero words stay: 1 | 0000 . 0001 | 0000 keeps the inner zero word
    // and drops only the trailing one, giving words 1, 0, 1 while dscale stays 8 as written.
    // 100000000 likewise drops two trailing zero words and keeps weight 2. Zero values, even
    // -0.00, carry no digit words and a 0x0000 sign, keeping only their dscale.
    for (const auto& c : cases) EXPECT_EQ(encode_ok(c.text), c.bytes) << c.text;
}

TEST(NumericCodec, AppendsAfterExistingBytes) {
    // Two encodes into one buffer must each append after what is already there, so the prefix and
    // both encodings appear in order.
    std::string out = "ab";
    ASSERT_TRUE(PgNumericBin{"12345.678"}.to_sql(out).has_value());
    ASSERT_TRUE(PgNumericBin{"NaN"}.to_sql(out).has_value());
    EXPECT_EQ(out, "ab" + words({3, 1, 0, 3, 1, 2345, 6780}) + words({0, 0, 0xC000, 0}));
}

// canonical_numeric_text encodes and then decodes: leading zeros and a plus sign go, negative zero
// loses its sign, exponents are expanded to positional form with dscale digits after the point
// (0E-7 gives seven zeros), sNaN and every infinity spelling collapse to NaN or Infinity, and
// surrounding whitespace, including the Unicode spaces below, is trimmed.
TEST(NumericCodec, RoundTripsThroughTheWireForm) {
    const struct { std::string_view in; std::string_view out; } cases[] = {
        {"0", "0"},
        {"0.00", "0.00"},
        {"-0.00", "0.00"},
        {"0e5", "0"},
        {"0E-7", "0.0000000"},
        {"-0.5", "-0.5"},
        {"1E-20", "0.00000000000000000001"},
        {"12345678.9", "12345678.9"},
        {"1.2300", "1.2300"},
        {"0.0001", "0.0001"},
        {"1e-6", "0.000001"},
        {"1E+2", "100"},
        {"100000000", "100000000"},
        {"9999.9999", "9999.9999"},
        {"-10000.0001", "-10000.0001"},
        {"007.50", "7.50"},
        {"1.23e1", "12.3"},
        {"123e-5", "0.00123"},
        {".5", "0.5"},
        {"5.", "5"},
        {"+7", "7"},
        {"  42\t", "42"},
        {"\xe3\x80\x80" "1.5\xc2\xa0", "1.5"},  // ideographic space, no-break space
        {"NaN", "NaN"},
        {"sNaN", "NaN"},
        {"Infinity", "Infinity"},
        {"-Infinity", "-Infinity"},
        {"-inf", "-Infinity"},
    };
    for (const auto& c : cases) {
        const auto text = canonical_numeric_text(c.in);
        ASSERT_TRUE(text.has_value()) << c.in << ": " << text.error();
        EXPECT_EQ(text->text, c.out) << c.in;
    }
}

TEST(NumericCodec, RoundTripsThousandDigitValues) {
    std::string digits;
    // (i * 7 + 3) % 10 steps through all ten digits because 7 and 10 share no factor, so the digit
    // words vary instead of repeating one value.
    for (int i = 0; i < 1000; ++i) digits.push_back(static_cast<char>('0' + (i * 7 + 3) % 10));
    digits.front() = '9';  // no leading zero, so the text is already canonical
    digits.back() = '1';   // and no trailing zero word to drop
    const std::string integer = "-" + digits;
    const std::string fraction = "0." + digits;
    // 501 digits before the point and 499 after it.
    const std::string mixed = digits.substr(0, 501) + "." + digits.substr(501);

    // Expected headers: 1000 integer digits make 250 full words with weight 249. The mixed value
    // has 126 integer words (a 1-digit word then 125 full ones), so weight 125, plus 125 fraction
    // words because 499 digits need 124 full words and one padded word, 251 in all.
    const struct { const std::string& text; std::int16_t weight; std::size_t ndigits; } cases[] = {
        {integer, 249, 250},   // 1000 digits: 250 words, the first holding units
        {fraction, -1, 250},
        {mixed, 125, 251},     // 501 integer digits: a 1-digit first word
    };
    for (const auto& c : cases) {
        const std::string raw = encode_ok(c.text);
        // 8 header bytes plus two bytes per digit word.
        ASSERT_EQ(raw.size(), 8 + 2 * c.ndigits) << c.text;
        EXPECT_EQ(word_at(raw, 0), c.ndigits) << c.text;
        EXPECT_EQ(static_cast<std::int16_t>(word_at(raw, 1)), c.weight) << c.text;
        // Decoding must give back the exact input, since each text was built already canonical.
        EXPECT_EQ(decode_ok(raw), c.text);
    }
}

TEST(NumericCodec, AcceptsValuesAtTheServerLimits) {
    // 131072 digits before the point: one word, the highest weight.
    const std::string widest = "1" + std::string(131071, '0');
    // 131072 digits is exactly 32768 four-digit groups, so the first group is 1000 at weight
    // 32767, the int16 maximum, and the 32767 zero groups behind it are dropped.
    EXPECT_EQ(encode_ok(widest), words({1, 32767, 0, 0, 1000}));
    // The exponent form reaches the same value and must produce identical bytes.
    EXPECT_EQ(encode_ok("1e131071"), words({1, 32767, 0, 0, 1000}));
    EXPECT_EQ(decode_ok(encode_ok(widest)), widest);

    // 1e-16383 has the largest accepted scale: dscale 16383, and the single 1 falls in fraction
    // word ceil(16383 / 4) = 4096, hence weight -4096; only the 8-byte header is compared.
    const std::string smallest = encode_ok("1e-16383");
    EXPECT_EQ(smallest.substr(0, 8), words({1, static_cast<std::uint16_t>(-4096), 0, 16383}));
    EXPECT_EQ(decode_ok(smallest), "0." + std::string(16382, '0') + "1");
}

// Malformed text is reported with the untrimmed input quoted and escaped. An exponent that does
// not fit int64 counts as malformed, while one that fits but leaves the NUMERIC range gets an
// exponent, scale or range message.
TEST(NumericCodec, ReportsEncodeFailures) {
    const struct { std::string_view text; std::string_view message; } cases[] = {
        {".", R"(invalid numeric value ".")"},
        {"e5", R"(invalid numeric value "e5")"},
        {"1e", R"(invalid numeric value "1e")"},
        {"1e+", R"(invalid numeric value "1e+")"},
        {"1e5.0", R"(invalid numeric value "1e5.0")"},
        {"1e5e3", R"(invalid numeric value "1e5e3")"},
        {"--1", R"(invalid numeric value "--1")"},
        {"+-1", R"(invalid numeric value "+-1")"},
        {"1.2.3", R"(invalid numeric value "1.2.3")"},
        {"abc", R"(invalid numeric value "abc")"},
        {"", R"(invalid numeric value "")"},
        {" \t", R"(invalid numeric value " \t")"},
        {"-", R"(invalid numeric value "-")"},
        {"1 000", R"(invalid numeric value "1 000")"},
        {"0x10", R"(invalid numeric value "0x10")"},
        {"infinit", R"(invalid numeric value "infinit")"},
        {"nan1", R"(invalid numeric value "nan1")"},
        {" abc\n", R"(invalid numeric value " abc\n")"},  // untrimmed, escaped
        {"1e9223372036854775808", R"(invalid numeric value "1e9223372036854775808")"},
        {"1e-9223372036854775809", R"(invalid numeric value "1e-9223372036854775809")"},
        {"1e9223372036854775807", R"(numeric exponent in "1e9223372036854775807" out of range)"},
        {"1e-9223372036854775808", R"(numeric exponent in "1e-9223372036854775808" out of range)"},
        {"1e-16384", "numeric scale 16384 exceeds the PG maximum"},
        {"0.5e-16383", "numeric scale 16384 exceeds the PG maximum"},
        {"1e-9223372036854775807", "numeric scale 9223372036854775807 exceeds the PG maximum"},
        {"1e131072", R"(numeric value "1e131072" out of range for PG NUMERIC)"},
    };
    // 0.5e-16383 needs 16384 digits after the point, one past the 16383 scale that 1e-16383 showed
    // is accepted.
    for (const auto& c : cases) EXPECT_EQ(encode_error(c.text), c.message) << c.text;
}

TEST(NumericCodec, RefusesValuesBeyondTheServerLimits) {
    // 131073 digits before the point.
    const std::string too_wide = "1" + std::string(131072, '0');
    // 131073 integer digits would need weight 32768, one above the int16 maximum.
    EXPECT_EQ(encode_error(too_wide),
              "numeric value \"" + too_wide + "\" out of range for PG NUMERIC");
    // 131072 digits fit before the point, but 32768 non-zero words do not fit
    // in ndigits.
    const std::string too_many_words(131072, '1');
    // 131072 ones form 32768 words of 1111, none of which can be dropped, so ndigits would exceed
    // 32767.
    EXPECT_EQ(encode_error(too_many_words),
              "numeric value \"" + too_many_words + "\" out of range for PG NUMERIC");
}

// The cut case holds 0.12345678, but dscale 3 limits the text to three fraction digits. 0xC002
// read through only its low 14 bits is dscale 2, so the value 7 prints as -7.00 under the negative
// sign.
TEST(NumericCodec, DecodesWireValues) {
    const struct { std::string raw; std::string_view text; } cases[] = {
        {words({0, 0, 0x0000, 2}), "0.00"},
        {words({1, 3, 0x0000, 0, 5}), "5000000000000"},
        {words({1, 0xFFFD, 0x0000, 12, 12}), "0.000000000012"},
        {words({2, 0xFFFF, 0x0000, 3, 1234, 5678}), "0.123"},       // cut to dscale
        {words({1, 0, 0x4000, 0xC002, 7}), "-7.00"},                 // only 14 bits of dscale
        {words({2, 1, 0x0000, 0, 12, 34}), "120034"},
        {words({0, 0, 0xC000, 0}), "NaN"},
        {words({0xFFFF, 0, 0xC000, 0}), "NaN"},                      // nothing else read
        {words({0, 0, 0xD000, 0}), "Infinity"},
        {words({0, 0, 0xF000, 0}), "-Infinity"},
        {words({1, 0, 0x0000, 0, 42, 0xABCD}), "42"},                // trailing bytes ignored
        // Words the server never sends are written whole rather than clipped.
        {words({2, 1, 0x0000, 0, 1, 10000}), "110000"},
        {words({2, 1, 0x0000, 0, 0xFFFB, 0xFFFB}), "-5-005"},
    };
    // The last case reads 0xFFFB as the signed word -5: the first word is written bare as -5 and
    // the following word padded to four characters as -005.
    for (const auto& c : cases) EXPECT_EQ(decode_ok(c.raw), c.text) << c.text;
}

// The header is 8 bytes, so 7 bytes are truncated. Sign words such as 0xE000 and 0x0001 are
// refused with their hex. Digits are truncated when fewer than 2 * ndigits bytes follow, even when
// only one byte is missing.
TEST(NumericCodec, ReportsDecodeFailures) {
    const struct { std::string raw; std::string_view message; } cases[] = {
        {"", "numeric header truncated"},
        {words({0, 0, 0}) + std::string(1, '\0'), "numeric header truncated"},
        {words({0, 0, 0xE000, 0}), "invalid numeric sign 0xe000"},
        {words({0, 0, 0x0001, 0}), "invalid numeric sign 0x0001"},
        {words({0xFFFF, 0, 0x0000, 0}), "negative numeric ndigits"},
        {words({3, 0, 0x0000, 0, 1, 2}), "numeric digits truncated"},
        {words({1, 0, 0x4000, 0}) + "\x01", "numeric digits truncated"},
    };
    for (const auto& c : cases) {
        const auto decoded = PgNumericText::from_sql(c.raw);
        ASSERT_FALSE(decoded.has_value()) << c.message;
        EXPECT_EQ(decoded.error(), c.message);
    }
}

TEST(NumericCodec, CanonicalTextPassesEncodeFailuresOn) {
    // Failures from the encode step reach the caller of canonical_numeric_text with the same
    // message.
    const auto text = canonical_numeric_text("1.2.3");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), R"(invalid numeric value "1.2.3")");
}

// pad_zeros appends zeros on the right up to the length and leaves a longer string as it is.
// digits_to_base10000 groups from the left in fours without padding the last group, so 123456
// gives 1234 and 56 (not 5600), while 00012345 gives 0001 and 2345, that is 1 and 2345.
TEST(NumericCodec, DigitHelpers) {
    const struct { std::string_view digits; std::size_t length; std::string_view padded; } pads[] = {
        {"12", 5, "12000"},
        {"12345", 3, "12345"},
        {"", 2, "00"},
    };
    for (const auto& c : pads) {
        std::string digits(c.digits);
        pad_zeros(digits, c.length);
        EXPECT_EQ(digits, c.padded);
    }

    const struct { std::string_view digits; std::vector<std::int16_t> words; } groups[] = {
        {"", {}},
        {"00012345", {1, 2345}},
        {"123456", {1234, 56}},
        {"9999", {9999}},
    };
    for (const auto& c : groups) EXPECT_EQ(digits_to_base10000(c.digits), c.words) << c.digits;
}

}  // namespace
}  // namespace zun::core
