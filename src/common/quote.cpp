/*
 * Walks the text one UTF-8 sequence at a time with utf8_next, copying printable sequences
 * unchanged and escaping the rest; debug_quote wraps the appending form in a fresh string.
 */
#include "common/quote.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

namespace zun {

void append_debug_quoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto step = utf8_next(text, i);
        if (!step.valid) {
            fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}",
                           static_cast<unsigned char>(text[i]));
            // Only the first byte is skipped, so each byte of a bad prefix is escaped on its own:
            // a trailing E2 82 gives \x{e2}\x{82}.
            i += 1;
            continue;
        }
        const char32_t cp = step.code_point;
        switch (cp) {
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                                   static_cast<unsigned>(cp));
                } else {
                    out.append(text.substr(i, step.length));
                }
        }
        i += step.length;
    }
    out.push_back('"');
}

std::string debug_quote(std::string_view text) {
    std::string out;
    append_debug_quoted(out, text);
    return out;
}

}  // namespace zun
