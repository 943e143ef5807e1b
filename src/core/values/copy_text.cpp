#include "core/values/copy_text.hpp"

#include "core/codecs/float_text.hpp"
#include "core/codecs/uuid_text.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zun::core {

namespace {

// Nonzero for the bytes that field text must not carry as they are: the
// letter that follows the backslash.
constexpr std::array<char, 256> kFieldEscapes = [] {
    std::array<char, 256> table{};
    table[static_cast<unsigned char>('\\')] = '\\';
    table[static_cast<unsigned char>('\t')] = 't';
    table[static_cast<unsigned char>('\n')] = 'n';
    table[static_cast<unsigned char>('\r')] = 'r';
    return table;
}();

void append_padded(std::string& out, unsigned value, int width) {
    char digits[16];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = count; i < width; ++i) out.push_back('0');
    while (count > 0) out.push_back(digits[--count]);
}

// Whether any of the eight bytes of `word` might need escaping: one below
// 0x0E (TAB, LF and CR among them) or a backslash. Never false for a word
// that holds one; sometimes true for one that does not.
constexpr bool may_need_escape(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t below = (word - kOnes * 0x0E) & ~word & kHighs;
    const std::uint64_t backslash = word ^ (kOnes * static_cast<unsigned char>('\\'));
    return (below | ((backslash - kOnes) & ~backslash & kHighs)) != 0;
}

}  // namespace

void copy_text_escape(std::string& out, std::string_view bytes) {
    // Most field texts need no escaping: skip them eight bytes at a time.
    std::size_t clean = 0;
    for (; clean + 8 <= bytes.size(); clean += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + clean, sizeof word);
        if (may_need_escape(word)) break;
    }
    std::size_t run_start = 0;
    for (std::size_t i = clean; i < bytes.size(); ++i) {
        const char escape = kFieldEscapes[static_cast<unsigned char>(bytes[i])];
        if (escape == 0) continue;
        out.append(bytes.data() + run_start, i - run_start);
        out.push_back('\\');
        out.push_back(escape);
        run_start = i + 1;
    }
    out.append(bytes.data() + run_start, bytes.size() - run_start);
}

void copy_text_array_element(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"' && text[i] != '\\') continue;
        out.append(text.data() + run_start, i - run_start);
        out.push_back('\\');
        run_start = i;  // the quote or backslash itself starts the next run
    }
    out.append(text.data() + run_start, text.size() - run_start);
    out.push_back('"');
}

void copy_text_date(std::string& out, int year, int month, int day) {
    append_padded(out, static_cast<unsigned>(year), 4);
    out.push_back('-');
    append_padded(out, static_cast<unsigned>(month), 2);
    out.push_back('-');
    append_padded(out, static_cast<unsigned>(day), 2);
}

void copy_text_timestamp(std::string& out, int year, int month, int day, int hour, int minute, int second,
                         int microsecond, bool utc_suffix) {
    copy_text_date(out, year, month, day);
    out.push_back('T');
    append_padded(out, static_cast<unsigned>(hour), 2);
    out.push_back(':');
    append_padded(out, static_cast<unsigned>(minute), 2);
    out.push_back(':');
    append_padded(out, static_cast<unsigned>(second), 2);
    if (microsecond != 0) {
        out.push_back('.');
        append_padded(out, static_cast<unsigned>(microsecond), 6);
    }
    if (utc_suffix) out += "+00:00";
}

void copy_text_float(std::string& out, double value) {
    // The shared writer spells the infinities the C way; the server's float
    // input wants its own words.
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    append_float_text(out, value);
}

void copy_text_uuid(std::string& out, const std::array<std::uint8_t, 16>& bytes) { append_uuid_text(out, bytes); }

void copy_text_int64(std::string& out, std::int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void copy_text_int128(std::string& out, __int128 value) {
    // Work on the magnitude as unsigned so that the most negative value has
    // one too.
    unsigned __int128 magnitude = value < 0 ? -static_cast<unsigned __int128>(value)
                                            : static_cast<unsigned __int128>(value);
    char digits[40];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) out.push_back('-');
    while (count > 0) out.push_back(digits[--count]);
}

}  // namespace zun::core
