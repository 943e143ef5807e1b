#pragma once
// NUMERIC in binary: base-10000 digit words with a weight, a sign word and a
// display scale (the server's numeric send/receive format). Python's Decimal
// crosses the boundary as its decimal text, so this codec converts between
// that text and the wire form digit for digit: no floating point, no
// rounding, and trailing fractional zeros survive through the display scale.
//
// Wire layout, big-endian: ndigits (int16), weight (int16), sign (uint16),
// dscale (uint16), then ndigits words (int16, 0..9999, most significant
// first). The value is the sum of word[i] * 10000^(weight - i).
//
// Failures are owned message texts; the callers wrap them (a binding failure
// or a column decoding failure).

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zun::core {

inline constexpr std::uint16_t kNumericPositive = 0x0000;
inline constexpr std::uint16_t kNumericNegative = 0x4000;
inline constexpr std::uint16_t kNumericNaN = 0xC000;
inline constexpr std::uint16_t kNumericPosInf = 0xD000;
inline constexpr std::uint16_t kNumericNegInf = 0xF000;

// A borrowed decimal text to be sent as NUMERIC (also the element of binary
// numeric[] arrays).
struct PgNumericBin {
    std::string_view text;

    // Accepts, after trimming Unicode white space: an optional single sign,
    // then "nan"/"snan"/"inf"/"infinity" in any ASCII case, or digits with
    // an optional point and an optional exponent ("1.50", ".5", "5.",
    // "1E+3"). Appends exactly 8 + 2 * ndigits bytes on success and nothing
    // on failure.
    Result<void, std::string> to_sql(std::string& out) const;
};

// An owned decimal text read from a NUMERIC value, written the way the
// server's own numeric output writes it: "NaN", "Infinity", "-Infinity", or
// positional notation with exactly dscale fractional digits.
struct PgNumericText {
    std::string text;

    // `raw` is the value's bytes; bytes after the last digit word are ignored.
    static Result<PgNumericText, std::string> from_sql(std::string_view raw);
};

// The text the server would print for `text`: the encoder and then the
// decoder, so that "1E+2" becomes "100". A Decimal bound to a text-type
// parameter is stored as text, and Python's exponent form ("1E+2", "0E-7")
// is not what a reader of that column expects to find there.
Result<PgNumericText, std::string> canonical_numeric_text(std::string_view text);

// Appends '0' to `digits` until it is `length` long; no change when it is
// already that long or longer.
void pad_zeros(std::string& digits, std::size_t length);

// Splits an ASCII digit string into consecutive groups of four and reads
// each as a number 0..9999; a shorter last group is read as the number it
// spells ("123456" gives 1234 and 56).
std::vector<std::int16_t> digits_to_base10000(std::string_view digits);

}  // namespace zun::core
