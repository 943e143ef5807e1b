#include "common/unicode_trim.hpp"

#include "common/utf8.hpp"

#include <cstddef>

namespace zun {

bool is_unicode_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
    while (!text.empty()) {
        const Utf8Step step = utf8_next(text, 0);
        if (!step.valid || !is_unicode_white_space(step.code_point)) break;
        text.remove_prefix(step.length);
    }
    while (!text.empty()) {
        // Back up to the lead byte of the last sequence (at most 3 continuation
        // bytes); an invalid tail is not white space and ends the trim.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const Utf8Step step = utf8_next(text, start);
        if (!step.valid || start + step.length != text.size() || !is_unicode_white_space(step.code_point)) break;
        text.remove_suffix(step.length);
    }
    return text;
}

}  // namespace zun
