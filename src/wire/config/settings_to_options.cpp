#include "wire/config/settings_to_options.hpp"

namespace zun::wire {

namespace {

// The characters the server's option splitter treats as separators (the C
// locale's isspace) plus the escape character itself.
bool needs_escape(char c) noexcept {
    switch (c) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case '\\':
            return true;
        default:
            return false;
    }
}

void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        if (needs_escape(c)) out.push_back('\\');
        out.push_back(c);
    }
}

}  // namespace

std::string settings_to_options(std::span<const std::pair<std::string_view, std::string_view>> settings) {
    std::string out;
    for (const auto& [name, value] : settings) {
        if (!out.empty()) out.push_back(' ');
        out.append("-c ");
        append_escaped(out, name);
        out.push_back('=');
        append_escaped(out, value);
    }
    return out;
}

}  // namespace zun::wire
