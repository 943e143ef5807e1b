/*
 * Walks a binary tsvector with a ByteCursor and builds its printed form in one pass, validating
 * each lexeme as it goes. Any truncation stops the walk with a bare reason.
 */
#include "core/codecs/tsvector.hpp"

#include "core/codecs/byte_cursor.hpp"
#include "core/codecs/text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace zun::core {

Result<DecodedValue::Text, std::string> decode_tsvector(std::string_view raw) {
    ByteCursor cursor(raw);
    const auto count = cursor.read<std::int32_t>();
    // A zero or negative count skips the loop and yields empty text.
    if (!count) return std::string("tsvector too short");

    std::string text;
    for (std::int32_t n = 0; n < *count; ++n) {
        const std::string_view rest = cursor.rest();
        const std::size_t nul = rest.find('\0');
        // Each lexeme must end with a NUL inside the remaining bytes.
        if (nul == std::string_view::npos) return std::string("tsvector: unterminated lexeme");
        const std::string_view lexeme = rest.substr(0, nul);
        if (auto failure = utf8_failure(lexeme)) return fmt::format("tsvector: lexeme not UTF-8: {}", *failure);
        (void)cursor.take(nul + 1);

        const auto positions = cursor.read<std::int16_t>();
        if (!positions) return std::string("tsvector: truncated npos");
        if (*positions < 0) return fmt::format("tsvector: negative position count {}", *positions);

        if (n > 0) text += ' ';
        text += '\'';
        for (const char c : lexeme) {
            // Quotes are doubled, so it's prints as 'it''s'.
            if (c == '\'') text += '\'';
            text += c;
        }
        text += '\'';
        for (std::int16_t k = 0; k < *positions; ++k) {
            const auto word = cursor.read<std::uint16_t>();
            if (!word) return std::string("tsvector: truncated positions");
            text += k == 0 ? ':' : ',';
            // A word of 0xC005 gives position 5 (low 14 bits) and weight index 3, printing "5A".
            // Weight index 0 maps to '\0', so nothing is appended.
            fmt::format_to(std::back_inserter(text), "{}", word.value() & 0x3FFF);
            static constexpr char kWeights[4] = {'\0', 'C', 'B', 'A'};
            if (const char weight = kWeights[word.value() >> 14]) text += weight;
        }
    }
    return DecodedValue::Text{std::move(text)};
}

}  // namespace zun::core
