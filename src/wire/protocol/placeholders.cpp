#include "wire/protocol/placeholders.hpp"

#include <algorithm>

namespace zun::wire {

namespace {

// A placeholder number past the protocol's 65535 values counts as the one
// just beyond: no value count reaches it either way.
constexpr std::size_t kBeyondLimit = 65536;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The server's identifier characters: letters, '_' and every byte of a
// multi-byte character start a name; digits and '$' may follow.
bool starts_name(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool continues_name(char c) noexcept { return starts_name(c) || is_digit(c) || c == '$'; }

// A dollar quote's tag has no '$' of its own.
bool continues_tag(char c) noexcept { return starts_name(c) || is_digit(c); }

class Scanner {
public:
    Scanner(std::string_view sql, PlainStringBackslash backslash) noexcept
        : sql_(sql), plain_escapes_(backslash == PlainStringBackslash::Escapes) {}

    std::optional<std::size_t> run() noexcept {
        while (at_ < sql_.size()) {
            if (!step()) return std::nullopt;
        }
        return highest_;
    }

private:
    char peek(std::size_t ahead = 0) const noexcept {
        return at_ + ahead < sql_.size() ? sql_[at_ + ahead] : '\0';
    }

    // One token, or one character of what holds no placeholder; false when
    // the text ends inside a construct.
    bool step() noexcept {
        const char c = peek();
        if (c == '-' && peek(1) == '-') return skip_line();
        if (c == '/' && peek(1) == '*') return skip_block_comment();
        if (c == '\'') return skip_string(at_ + 1, plain_escapes_);
        if (c == '"') return skip_quoted(at_ + 1, '"', false);
        if (c == '$') return dollar();
        if (starts_name(c)) return name();
        ++at_;
        return true;
    }

    bool skip_line() noexcept {
        while (at_ < sql_.size() && sql_[at_] != '\n' && sql_[at_] != '\r') ++at_;
        return true;
    }

    // Block comments nest.
    bool skip_block_comment() noexcept {
        std::size_t depth = 0;
        while (at_ + 1 < sql_.size()) {
            if (sql_[at_] == '/' && sql_[at_ + 1] == '*') {
                ++depth;
                at_ += 2;
            } else if (sql_[at_] == '*' && sql_[at_ + 1] == '/') {
                at_ += 2;
                if (--depth == 0) return true;
            } else {
                ++at_;
            }
        }
        return false;
    }

    // From `from`, just past the opening quote, to just past the closing
    // one; a doubled quote stands for itself, and with `escapes` a
    // backslash hides the character after it.
    bool skip_quoted(std::size_t from, char quote, bool escapes) noexcept {
        std::size_t i = from;
        while (i < sql_.size()) {
            const char c = sql_[i];
            if (escapes && c == '\\') {
                i += 2;
            } else if (c == quote) {
                if (i + 1 < sql_.size() && sql_[i + 1] == quote) {
                    i += 2;
                } else {
                    at_ = i + 1;
                    return true;
                }
            } else {
                ++i;
            }
        }
        return false;
    }

    // A string constant from `from`, just past its opening quote, with
    // every part that continues it: the server joins to a string the next
    // '...' that only whitespace holding a newline separates from it, and
    // reads that part as the first one (an E'...' goes on taking escapes).
    bool skip_string(std::size_t from, bool escapes) noexcept {
        for (;;) {
            if (!skip_quoted(from, '\'', escapes)) return false;
            const std::size_t quote = continuation_quote();
            if (quote == std::string_view::npos) return true;
            from = quote + 1;
        }
    }

    // The opening quote of the part that continues the string ending at
    // at_, or npos. Between the two parts: blanks and '--' comments, then a
    // line end, then any whitespace and '--' comments that end their line;
    // a block comment there ends the string.
    std::size_t continuation_quote() const noexcept {
        bool line_ended = false;
        std::size_t i = at_;
        while (i < sql_.size()) {
            const char c = sql_[i];
            if (c == '\n' || c == '\r') {
                line_ended = true;
                ++i;
            } else if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
                ++i;
            } else if (c == '-' && i + 1 < sql_.size() && sql_[i + 1] == '-') {
                while (i < sql_.size() && sql_[i] != '\n' && sql_[i] != '\r') ++i;
            } else {
                break;
            }
        }
        return line_ended && i < sql_.size() && sql_[i] == '\'' ? i : std::string_view::npos;
    }

    // A name, or the prefix of a string constant or quoted identifier
    // right behind it: E'...' (backslash escapes), B'...' and X'...' (none),
    // N'...' (as a plain string), U&'...' and U&"..." (none).
    bool name() noexcept {
        const std::size_t start = at_;
        while (at_ < sql_.size() && continues_name(sql_[at_])) ++at_;
        if (at_ - start != 1) return true;
        const char prefix = sql_[start];
        if (peek() == '\'') {
            switch (prefix) {
                case 'e':
                case 'E': return skip_string(at_ + 1, true);
                case 'b':
                case 'B':
                case 'x':
                case 'X': return skip_string(at_ + 1, false);
                default: return skip_string(at_ + 1, plain_escapes_);
            }
        }
        if ((prefix == 'u' || prefix == 'U') && peek() == '&') {
            if (peek(1) == '\'') return skip_string(at_ + 2, false);
            if (peek(1) == '"') return skip_quoted(at_ + 2, '"', false);
        }
        return true;
    }

    // A placeholder, a dollar-quoted string, or a stray '$'.
    bool dollar() noexcept {
        if (is_digit(peek(1))) {
            std::size_t number = 0;
            ++at_;
            while (at_ < sql_.size() && is_digit(sql_[at_])) {
                number = std::min(number * 10 + static_cast<std::size_t>(sql_[at_] - '0'), kBeyondLimit);
                ++at_;
            }
            highest_ = std::max(highest_, number);
            return true;
        }
        std::size_t end = at_ + 1;
        if (end < sql_.size() && starts_name(sql_[end])) {
            while (end < sql_.size() && continues_tag(sql_[end])) ++end;
        }
        if (end >= sql_.size() || sql_[end] != '$') {
            ++at_;
            return true;
        }
        const std::string_view tag = sql_.substr(at_, end - at_ + 1);
        const std::size_t close = sql_.find(tag, end + 1);
        if (close == std::string_view::npos) return false;
        at_ = close + tag.size();
        return true;
    }

    std::string_view sql_;
    bool plain_escapes_;
    std::size_t at_ = 0;
    std::size_t highest_ = 0;
};

}  // namespace

std::optional<std::size_t> highest_placeholder(std::string_view sql, PlainStringBackslash backslash) noexcept {
    return Scanner(sql, backslash).run();
}

WireResult<void> refuse_values_beyond_placeholders(std::string_view sql, std::size_t given) {
    if (given == 0) return {};
    // Without a '$' the text has no placeholder (nor a dollar quote).
    if (sql.find('$') == std::string_view::npos) return Error::parameters(given, 0);
    const auto literal = highest_placeholder(sql, PlainStringBackslash::Literal);
    // Only a backslash can make the two readings differ. A reading that
    // ends inside a construct is not the server's: under it the server
    // refuses the text itself, whatever the values.
    const auto escaped = sql.find('\\') == std::string_view::npos
                             ? literal
                             : highest_placeholder(sql, PlainStringBackslash::Escapes);
    if (!literal && !escaped) return {};
    const std::size_t highest = std::max(literal.value_or(0), escaped.value_or(0));
    if (given > highest) return Error::parameters(given, highest);
    return {};
}

}  // namespace zun::wire
