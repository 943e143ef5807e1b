#pragma once
// The text pieces of PostgreSQL's COPY text format that need no Python:
// field escaping, array-element quoting and the fixed renderings of numbers,
// dates, timestamps and UUIDs. Every writer appends to the caller's buffer
// and cannot fail (short of memory).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zun::core {

// Appends `bytes` as field text: backslash, TAB, LF and CR become \\, \t, \n
// and \r; every other byte is copied unchanged. Without this a value holding
// a separator would shift the columns of its row or split it in two.
void copy_text_escape(std::string& out, std::string_view bytes);

// Appends one element of an array literal: in double quotes, with a backslash
// before each double quote and each backslash. Always quoted, so that
// element texts such as "NULL", "" or "a,b" keep their meaning.
void copy_text_array_element(std::string& out, std::string_view text);

// YYYY-MM-DD, the year in (at least) four digits with leading zeros.
void copy_text_date(std::string& out, int year, int month, int day);

// YYYY-MM-DDTHH:MM:SS, then ".ffffff" only when `microsecond` is not zero,
// then "+00:00" when `utc_suffix` is set.
void copy_text_timestamp(std::string& out, int year, int month, int day, int hour, int minute, int second,
                         int microsecond, bool utc_suffix);

// Shortest round-trip digits in positional notation: 1.0 gives 1, 1e-7 gives
// 0.0000001, -0.0 gives -0; NaN, Infinity and -Infinity as the server spells
// them.
void copy_text_float(std::string& out, double value);

// 32 lowercase hexadecimal digits grouped 8-4-4-4-12 (bytes most significant
// first).
void copy_text_uuid(std::string& out, const std::array<std::uint8_t, 16>& bytes);

// Decimal, with a leading minus sign when negative and no grouping.
void copy_text_int64(std::string& out, std::int64_t value);
void copy_text_int128(std::string& out, __int128 value);

}  // namespace zun::core
