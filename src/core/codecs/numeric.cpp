/*
 * Converts between decimal text and binary NUMERIC. PgNumericBin::to_sql splits the trimmed text
 * into sign, special word, digits and exponent, finds the first and last significant digit, shifts
 * them so the decimal point falls on a four-digit boundary, and writes header and words into out
 * only after every check has passed. PgNumericText::from_sql reads the header, maps the special
 * signs to words and rebuilds positional text from the words, weight and dscale.
 * canonical_numeric_text runs the two in sequence through a scratch buffer; pad_zeros and
 * digits_to_base10000 work on plain digit strings on their own.
 */
#include "core/codecs/numeric.hpp"

#include "common/quote.hpp"
#include "common/unicode_trim.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>

namespace zun::core {
namespace {

// The server's own limits: NUMERIC keeps at most this many digits before the
// point, and dscale lives in the low 14 bits of its word.
constexpr std::int64_t kMaxIntegerDigits = 131072;
constexpr std::int64_t kMaxDscale = 0x3FFF;
// ndigits is an int16 on the wire, so at most 32767 words.
constexpr std::int64_t kMaxNdigits = std::numeric_limits<std::int16_t>::max();

// `lower` must already be lowercase; only ASCII A..Z in `text` is folded.
bool equals_ascii_lower(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// True for an empty string, so callers test emptiness separately.
bool all_ascii_digits(std::string_view text) noexcept {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// An optional sign and one or more digits, within int64 (the negative end
// included, so it is accumulated negatively).
bool parse_exponent(std::string_view text, std::int64_t& value) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !all_ascii_digits(text)) return false;
    std::int64_t acc = 0;
    for (const char c : text) {
        const int digit = c - '0';
        // Each step computes acc * 10 - digit, so "-9223372036854775808" lands exactly on the
        // int64 minimum, which has no positive counterpart.
        if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_sub_overflow(acc, digit, &acc)) {
            return false;
        }
    }
    if (!negative) {
        // The same digits without a minus sign also reach the minimum and cannot be negated, so
        // they are refused.
        if (acc == std::numeric_limits<std::int64_t>::min()) return false;
        acc = -acc;
    }
    value = acc;
    return true;
}

void put_u16(char* at, std::uint16_t v) noexcept {
    at[0] = static_cast<char>(v >> 8);
    at[1] = static_cast<char>(v & 0xFF);
}

std::uint16_t get_u16(const char* at) noexcept {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(at[0]) << 8) |
                                      static_cast<unsigned char>(at[1]));
}

void append_special(std::string& out, std::uint16_t sign) {
    // Each special sign word has a zero low byte, so only its high byte is stored; ndigits, weight
    // and dscale stay zero.
    const char header[8] = {0, 0, 0, 0, static_cast<char>(sign >> 8), 0, 0, 0};
    out.append(header, sizeof header);
}

// The server never sends a word outside 0..9999; should one arrive, it is
// written whole (sign-aware zero padding) rather than silently clipped.
void append_word_padded(std::string& out, std::int16_t word) {
    // A word after the first stands for four digits, so 42 becomes "0042".
    if (word >= 0 && word < 10000) {
        const char digits[4] = {
            static_cast<char>('0' + word / 1000),
            static_cast<char>('0' + word / 100 % 10),
            static_cast<char>('0' + word / 10 % 10),
            static_cast<char>('0' + word % 10),
        };
        out.append(digits, 4);
    } else {
        // fmt counts the sign in the width: -5 becomes "-005".
        fmt::format_to(std::back_inserter(out), "{:04}", word);
    }
}

// Only the first integer word goes unpadded: 12 stays "12".
void append_word_plain(std::string& out, std::int16_t word) {
    fmt::format_to(std::back_inserter(out), "{}", word);
}

std::string invalid_value(std::string_view original) {
    return fmt::format("invalid numeric value {}", debug_quote(original));
}

std::string exponent_out_of_range(std::string_view original) {
    return fmt::format("numeric exponent in {} out of range", debug_quote(original));
}

std::string value_out_of_range(std::string_view original) {
    return fmt::format("numeric value {} out of range for PG NUMERIC", debug_quote(original));
}

}  // namespace

Result<void, std::string> PgNumericBin::to_sql(std::string& out) const {
    // A Decimal's str() has no blanks, but a numeric text may also come from
    // elsewhere with white space at either end.
    std::string_view rest = trim_unicode_white_space(text);

    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }

    // Python writes a signalling NaN as "sNaN"; the server has only one NaN,
    // and NaN carries no sign.
    if (equals_ascii_lower(rest, "nan") || equals_ascii_lower(rest, "snan")) {
        append_special(out, kNumericNaN);
        return {};
    }
    if (equals_ascii_lower(rest, "inf") || equals_ascii_lower(rest, "infinity")) {
        append_special(out, negative ? kNumericNegInf : kNumericPosInf);
        return {};
    }

    std::int64_t exponent = 0;
    std::string_view mantissa = rest;
    // The first e or E ends the mantissa; an empty exponent ("1e") or a second e fails in
    // parse_exponent.
    if (const std::size_t e = rest.find_first_of("eE"); e != std::string_view::npos) {
        mantissa = rest.substr(0, e);
        if (!parse_exponent(rest.substr(e + 1), exponent)) return invalid_value(text);
    }

    std::string_view int_part = mantissa;
    std::string_view frac_part;
    if (const std::size_t dot = mantissa.find('.'); dot != std::string_view::npos) {
        int_part = mantissa.substr(0, dot);
        frac_part = mantissa.substr(dot + 1);
    }
    // ".5" and "5." pass with one part empty; "." and an empty text fail, as does a sign or other
    // byte inside the digits.
    if ((int_part.empty() && frac_part.empty()) || !all_ascii_digits(int_part) ||
        !all_ascii_digits(frac_part)) {
        return invalid_value(text);
    }

    const auto int_len = static_cast<std::int64_t>(int_part.size());
    const auto frac_len = static_cast<std::int64_t>(frac_part.size());

    std::int64_t scale = 0;
    // scale is the fractional digit count minus the exponent, floored at zero: "1.50" gives 2,
    // "1.5E-2" gives 3 (0.015), "1E+3" gives 0.
    if (__builtin_sub_overflow(frac_len, exponent, &scale)) return exponent_out_of_range(text);
    if (scale < 0) scale = 0;
    if (scale > kMaxDscale) {
        return fmt::format("numeric scale {} exceeds the PG maximum", scale);
    }
    const auto dscale = static_cast<std::uint16_t>(scale);

    std::int64_t point = 0;  // digits before the point, counted from the first digit
    // point is the exponent plus the integer digits: "1.5E-2" gives -1, one place left of the
    // first digit.
    if (__builtin_add_overflow(exponent, int_len, &point)) return exponent_out_of_range(text);

    // The digits are int_part followed by frac_part; read them through one
    // index instead of joining them.
    const std::int64_t total = int_len + frac_len;
    auto digit_at = [&](std::int64_t i) noexcept {
        return i < int_len ? int_part[static_cast<std::size_t>(i)]
                           : frac_part[static_cast<std::size_t>(i - int_len)];
    };
    std::int64_t first = 0;
    while (first < total && digit_at(first) == '0') ++first;
    if (first == total) {
        // Zero keeps its scale ("0.00"); a negative zero is sent as positive,
        // as the server itself would store it.
        const char header[8] = {0, 0, 0, 0, 0, 0, static_cast<char>(dscale >> 8),
                                static_cast<char>(dscale & 0xFF)};
        out.append(header, sizeof header);
        return {};
    }
    std::int64_t last = total - 1;
    while (digit_at(last) == '0') --last;

    // point now counts from the first significant digit: "0012.5" has point 4 and first 2, so 2.
    point -= first;
    if (point > kMaxIntegerDigits) return value_out_of_range(text);

    // Leading zeros so that the point falls on a word boundary. The digit
    // string then reads: `lead` zeros, digits first..last, zeros up to the
    // point and to the end of the last word.
    const std::int64_t lead = ((-point) % 4 + 4) % 4;
    point += lead;
    const std::int64_t words_before_point = point / 4;
    const std::int64_t ndigits = (lead + (last - first)) / 4 + 1;
    // These bounds keep weight, words_before_point - 1, within int16.
    if (words_before_point < -32767 || words_before_point > 32768 || ndigits > kMaxNdigits) {
        return value_out_of_range(text);
    }
    const auto weight = static_cast<std::int16_t>(words_before_point - 1);

    const std::size_t start = out.size();
    // The buffer grows only now, after every failure return, which is how a failure appends
    // nothing.
    out.resize(start + 8 + 2 * static_cast<std::size_t>(ndigits));
    char* at = out.data() + start;
    put_u16(at, static_cast<std::uint16_t>(ndigits));
    put_u16(at + 2, static_cast<std::uint16_t>(weight));
    put_u16(at + 4, negative ? kNumericNegative : kNumericPositive);
    put_u16(at + 6, dscale);
    at += 8;

    std::int64_t index = first - lead;  // index of the word's first digit; may start before `first`
    for (std::int64_t w = 0; w < ndigits; ++w) {
        int word = 0;
        for (int k = 0; k < 4; ++k, ++index) {
            // Positions outside first..last are the lead zeros or the zeros filling out the last
            // word.
            const int digit = index >= first && index <= last ? digit_at(index) - '0' : 0;
            word = word * 10 + digit;
        }
        put_u16(at, static_cast<std::uint16_t>(word));
        at += 2;
    }
    return {};
}

Result<PgNumericText, std::string> PgNumericText::from_sql(std::string_view raw) {
    if (raw.size() < 8) return std::string("numeric header truncated");
    const char* p = raw.data();
    const auto ndigits = static_cast<std::int16_t>(get_u16(p));
    const auto weight = static_cast<std::int16_t>(get_u16(p + 2));
    const std::uint16_t sign = get_u16(p + 4);
    // Only the low 14 bits are dscale; the upper two are dropped.
    const int dscale = get_u16(p + 6) & 0x3FFF;

    // For the special signs ndigits and the words are not looked at.
    switch (sign) {
        case kNumericNaN: return PgNumericText{"NaN"};
        case kNumericPosInf: return PgNumericText{"Infinity"};
        case kNumericNegInf: return PgNumericText{"-Infinity"};
        case kNumericPositive:
        case kNumericNegative: break;
        default: return fmt::format("invalid numeric sign 0x{:04x}", sign);
    }
    if (ndigits < 0) return std::string("negative numeric ndigits");
    if (raw.size() < 8 + 2 * static_cast<std::size_t>(ndigits)) {
        return std::string("numeric digits truncated");
    }

    // Positions outside the stored words read as zero, supplying the zeros a weight implies:
    // weight 1 with the single word 5 prints "5" then "0000", i.e. 50000.
    auto word_at = [&](int position) noexcept -> std::int16_t {
        if (position < 0 || position >= ndigits) return 0;
        return static_cast<std::int16_t>(get_u16(p + 8 + 2 * position));
    };

    PgNumericText result;
    std::string& text = result.text;
    const int integer_words = weight < 0 ? 0 : weight + 1;
    text.reserve(1 + 4 * static_cast<std::size_t>(integer_words) + 1 +
                 static_cast<std::size_t>(dscale) + 4);
    if (sign == kNumericNegative) text.push_back('-');

    // With a negative weight there is no integer word, so the text starts with "0" and the
    // fraction begins at position weight + 1, reading zero words first for weights below -1.
    if (weight < 0) {
        text.push_back('0');
    } else {
        append_word_plain(text, word_at(0));
        for (int position = 1; position <= weight; ++position) {
            append_word_padded(text, word_at(position));
        }
    }

    if (dscale > 0) {
        text.push_back('.');
        const std::size_t fraction_start = text.size();
        for (int position = weight + 1;
             text.size() - fraction_start < static_cast<std::size_t>(dscale); ++position) {
            append_word_padded(text, word_at(position));
        }
        text.resize(fraction_start + static_cast<std::size_t>(dscale));
    }
    return result;
}

Result<PgNumericText, std::string> canonical_numeric_text(std::string_view text) {
    std::string scratch;
    // "1E+2" encodes to one word 100 with weight 0 and dscale 0, which reads back as "100"; "0E-7"
    // takes the zero path and reads back as "0.0000000".
    if (auto written = PgNumericBin{text}.to_sql(scratch); !written) {
        return std::move(written).error();
    }
    return PgNumericText::from_sql(scratch);
}

void pad_zeros(std::string& digits, std::size_t length) {
    if (digits.size() < length) digits.append(length - digits.size(), '0');
}

std::vector<std::int16_t> digits_to_base10000(std::string_view digits) {
    std::vector<std::int16_t> words;
    words.reserve((digits.size() + 3) / 4);
    // Each group of up to four bytes is read as decimal without checking that they are digits, so
    // callers pass only '0'..'9'.
    for (std::size_t i = 0; i < digits.size(); i += 4) {
        int word = 0;
        for (const char c : digits.substr(i, 4)) word = word * 10 + (c - '0');
        words.push_back(static_cast<std::int16_t>(word));
    }
    return words;
}

}  // namespace zun::core
