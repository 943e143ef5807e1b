#include "wire/config/config.hpp"

#include "common/decimal.hpp"
#include "common/unicode_trim.hpp"
#include "common/utf8.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

namespace zun::wire {

std::string UnknownOption::to_string() const {
    return fmt::format("unknown option `{}`", keyword_);
}

std::string InvalidValue::to_string() const {
    return fmt::format("invalid value for option `{}`", option_);
}

namespace {

// Given to each empty item of a port list, so "port=,6543" yields 5432 and then 6543.
constexpr std::uint16_t kDefaultPort = 5432;

Error invalid_value(std::string option) {
    return Error::config_parse(std::make_unique<InvalidValue>(std::move(option)));
}

Error syntax_error(std::string message) {
    return Error::config_parse(make_message_error(std::move(message)));
}

// Calls `fn` with each item of `text` split at every ','; empty items are kept.
template <class Fn>
WireResult<void> for_each_item(std::string_view text, Fn&& fn) {
    // Worked example: "a,,b" calls fn with "a", "" and "b", and an empty text calls fn once with
    // "". The first failure stops the walk.
    while (true) {
        const std::size_t comma = text.find(',');
        WireResult<void> r = fn(text.substr(0, comma));
        if (!r) return r;
        if (comma == std::string_view::npos) return {};
        text.remove_prefix(comma + 1);
    }
}

// Strict signed decimal: optional '+' or '-', one or more digits, in range.
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto magnitude = parse_unsigned<std::uint64_t>(text);
    if (!magnitude) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative range reaches one further than the positive: the magnitude
        // 9223372036854775808 is allowed only after '-'. Unsigned 0 - magnitude then converts to
        // the matching negative value.
        if (*magnitude > max + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - *magnitude);
    }
    if (*magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

// Whole seconds as a duration. Counts beyond what nanoseconds can hold
// (about 292 years) saturate; every consumer clamps far below that anyway.
std::chrono::nanoseconds seconds_duration(std::int64_t seconds) noexcept {
    // The largest whole-second count whose nanoseconds still fit in the count type, about 9.2
    // billion seconds.
    constexpr std::int64_t max_seconds = std::chrono::nanoseconds::max().count() / 1'000'000'000;
    if (seconds > max_seconds) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(seconds);
}

// A value above zero sets the duration; zero or below is accepted and
// leaves the field as it was: a non-positive timeout means "no limit".
WireResult<void> set_timeout(std::optional<std::chrono::nanoseconds>& field, std::string_view option,
                             std::string_view value) {
    const auto seconds = parse_i64(value);
    if (!seconds) return invalid_value(std::string(option));
    // "connect_timeout=0" and "connect_timeout=-5" both succeed and change nothing, while "abc"
    // fails naming the option.
    if (*seconds > 0) field = seconds_duration(*seconds);
    return {};
}

// One whole IPv4 dotted quad or IPv6 address. inet_pton is used directly
// rather than a parser that also accepts "%scope" suffixes.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
    const std::string item(text);
    // An embedded NUL would make c_str end the text early, letting "::1" followed by a NUL and
    // more bytes read as "::1"; such text is refused outright.
    if (item.find('\0') != std::string::npos) return std::nullopt;
    std::array<unsigned char, 4> v4{};
    // inet_pton returns 1 only when the whole text is an address of that family; the dotted-quad
    // form is tried first.
    if (::inet_pton(AF_INET, item.c_str(), v4.data()) == 1) {
        return boost::asio::ip::address(boost::asio::ip::address_v4(v4));
    }
    std::array<unsigned char, 16> v6{};
    if (::inet_pton(AF_INET6, item.c_str(), v6.data()) == 1) {
        return boost::asio::ip::address(boost::asio::ip::address_v6(v6));
    }
    return std::nullopt;
}

// Compares value with a fixed table of words exactly, case included. No match leaves the field
// unchanged and fails naming the option.
template <class Enum, std::size_t N>
WireResult<void> set_word(Enum& field, std::string_view option, std::string_view value,
                          const std::array<std::pair<std::string_view, Enum>, N>& words) {
    for (const auto& [word, member] : words) {
        if (value == word) {
            field = member;
            return {};
        }
    }
    return invalid_value(std::string(option));
}

// ---------------------------------------------------------------------------
// keyword=value form

class KeywordValueParser {
public:
    explicit KeywordValueParser(std::string_view text) : text_(text) {}

    // Each round reads one keyword, an '=', and a value, then hands the pair to Config::param. An
    // empty keyword ends the run with success.
    WireResult<void> run(Config& config) {
        while (true) {
            skip_white_space();
            const std::string_view keyword = read_keyword();
            if (keyword.empty()) return {};
            skip_white_space();
            if (auto r = expect_equals(); !r) return r;
            skip_white_space();
            WireResult<std::string> value = read_value();
            if (!value) return std::move(value).error();
            if (auto r = config.param(keyword, *value); !r) return r;
        }
    }

private:
    // A decoded character and its length in bytes, so the cursor moves past multi-byte sequences
    // whole.
    struct Char {
        char32_t code_point;
        std::size_t length;
    };

    // A byte that starts no valid sequence counts as a one-byte character
    // that is neither white space nor punctuation.
    Char peek() const noexcept {
        const Utf8Step step = utf8_next(text_, pos_);
        if (!step.valid) return {0xFFFD, 1};
        return {step.code_point, step.length};
    }

    void skip_white_space() noexcept {
        while (pos_ < text_.size()) {
            const Char c = peek();
            if (!is_unicode_white_space(c.code_point)) return;
            pos_ += c.length;
        }
    }

    std::string_view read_keyword() noexcept {
        const std::size_t start = pos_;
        while (pos_ < text_.size()) {
            const Char c = peek();
            // A keyword ends at '=' or at any Unicode white space, so "user =x" and "user=x" both
            // give the keyword "user".
            if (c.code_point == '=' || is_unicode_white_space(c.code_point)) break;
            pos_ += c.length;
        }
        return text_.substr(start, pos_ - start);
    }

    WireResult<void> expect_equals() {
        if (pos_ >= text_.size()) return syntax_error("unexpected EOF");
        const Char c = peek();
        if (c.code_point != '=') {
            return syntax_error(fmt::format("unexpected character at byte {}: expected `=` but got `{}`",
                                            pos_, text_.substr(pos_, c.length)));
        }
        // '=' is a single byte, so advancing by one is exact.
        ++pos_;
        return {};
    }

    // Appends the character at the cursor and moves past it.
    void take(std::string& out) {
        const Char c = peek();
        out.append(text_.substr(pos_, c.length));
        pos_ += c.length;
    }

    WireResult<std::string> read_value() {
        std::string out;
        // A quoted value is scanned byte by byte for the quote and the backslash. Both are ASCII
        // and cannot occur inside a multi-byte UTF-8 sequence; all other characters are copied
        // whole by take.
        if (pos_ < text_.size() && text_[pos_] == '\'') {
            ++pos_;
            while (pos_ < text_.size()) {
                const char c = text_[pos_];
                if (c == '\'') {
                    ++pos_;
                    // A quoted value may be empty: "password=''" gives the empty string, unlike
                    // the unquoted form.
                    return out;
                }
                if (c == '\\') {
                    ++pos_;
                    // A backslash keeps the next character literally, so 'it\'s' yields it's. A
                    // trailing lone backslash adds nothing, and the loop then reports the missing
                    // closing quote.
                    if (pos_ < text_.size()) take(out);
                    continue;
                }
                take(out);
            }
            return syntax_error("unterminated quoted connection parameter value");
        }
        while (pos_ < text_.size()) {
            const Char c = peek();
            if (is_unicode_white_space(c.code_point)) break;
            if (c.code_point == '\\') {
                ++pos_;
                if (pos_ < text_.size()) take(out);
                continue;
            }
            take(out);
        }
        // An unquoted value cannot be empty, so "user=" at the end of the text fails. White space
        // after '=' was already skipped, so "user= bob" still reads bob.
        if (out.empty()) return syntax_error("unexpected EOF");
        return out;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// URL form

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "a%20b" decodes to "a b", while "100%" and "%zz" are copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // A decoded byte may take any value, including NUL or part of a multi-byte
                // sequence; callers that need text check the result afterwards.
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

WireResult<std::string> decode_text(std::string_view text) {
    std::string bytes = percent_decode(text);
    // The UTF-8 check runs on the decoded bytes, so "%C3%A9" passes while "%FF" is refused.
    if (auto failure = utf8_failure(bytes)) return Error::config_parse(make_message_error(std::move(*failure)));
    return bytes;
}

// A decoded host starting with '/' is a socket directory and may be any
// bytes; a TCP host name must be text.
WireResult<void> add_url_host(Config& config, std::string_view encoded) {
    std::string host = percent_decode(encoded);
    // The '/' test is made after decoding, so "%2Ftmp" also names a socket directory.
    if (!host.empty() && host.front() == '/') {
        config.host.push_back(Host::unix_socket(std::move(host)));
        return {};
    }
    if (auto failure = utf8_failure(host)) return Error::config_parse(make_message_error(std::move(*failure)));
    config.add_host(std::move(host));
    return {};
}

WireResult<void> parse_url_host_item(Config& config, std::string_view item) {
    std::string_view host;
    std::optional<std::string_view> port;
    if (!item.empty() && item.front() == '[') {
        const std::size_t close = item.find(']');
        // A bracketed host must be closed, and text after ']' may only be ":port". "[::1]:6543"
        // gives host "::1" and port "6543", while "[::1]x" fails.
        if (close == std::string_view::npos) return invalid_value("host");
        host = item.substr(1, close - 1);
        const std::string_view rest = item.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return invalid_value("host");
            port = rest.substr(1);
        }
    } else {
        // Without brackets the first colon splits host from port, so "db:5433" gives "db" and
        // "5433".
        const std::size_t colon = item.find(':');
        host = item.substr(0, colon);
        if (colon != std::string_view::npos) port = item.substr(colon + 1);
    }
    if (auto r = add_url_host(config, host); !r) return r;
    // A host item without a port still adds 5432, so "a,b:6000" gives the ports 5432 and 6000.
    WireResult<std::string> port_text = decode_text(port.value_or("5432"));
    if (!port_text) return std::move(port_text).error();
    return config.param("port", *port_text);
}

WireResult<void> parse_url(Config& config, std::string_view rest) {
    // Credentials end at the first '@', and within them the first ':' separates user from
    // password, so "u:p:q@h" gives user "u" and password "p:q".
    if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
        const std::string_view credentials = rest.substr(0, at);
        rest.remove_prefix(at + 1);
        const std::size_t colon = credentials.find(':');
        WireResult<std::string> user = decode_text(credentials.substr(0, colon));
        if (!user) return std::move(user).error();
        config.user = std::move(*user);
        if (colon != std::string_view::npos) {
            // The password is percent-decoded but, unlike the user name, not checked for UTF-8.
            config.password = percent_decode(credentials.substr(colon + 1));
        }
    }

    const std::string_view hosts = rest.substr(0, rest.find_first_of("/?"));
    rest.remove_prefix(hosts.size());
    if (!hosts.empty()) {
        auto r = for_each_item(hosts, [&](std::string_view item) { return parse_url_host_item(config, item); });
        if (!r) return r;
    }

    if (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
        const std::string_view db = rest.substr(0, rest.find('?'));
        rest.remove_prefix(db.size());
        if (!db.empty()) {
            WireResult<std::string> name = decode_text(db);
            if (!name) return std::move(name).error();
            config.dbname = std::move(*name);
        }
    }

    if (!rest.empty() && rest.front() == '?') {
        rest.remove_prefix(1);
        while (!rest.empty()) {
            const std::size_t eq = rest.find('=');
            // Each query item needs an '=': "?sslmode" with no '=' is a syntax error. "?a=1&" ends
            // cleanly because no text follows the last '&'.
            if (eq == std::string_view::npos) return syntax_error("unterminated parameter");
            WireResult<std::string> key = decode_text(rest.substr(0, eq));
            if (!key) return std::move(key).error();
            rest.remove_prefix(eq + 1);
            const std::size_t amp = rest.find('&');
            const std::string_view value = rest.substr(0, amp);
            rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
            // A host parameter goes to add_url_host with its raw value. A socket path such as
            // "%2Fvar%2Frun" is therefore decoded without the UTF-8 check, and the value is not
            // split at commas.
            if (*key == "host") {
                if (auto r = add_url_host(config, value); !r) return r;
                continue;
            }
            WireResult<std::string> decoded = decode_text(value);
            if (!decoded) return std::move(decoded).error();
            // Any other key takes the same keyword=value path, so an unknown key fails with
            // UnknownOption.
            if (auto r = config.param(*key, *decoded); !r) return r;
        }
    }
    return {};
}

}  // namespace

void Config::add_host(std::string text) {
    // A leading '/' selects a socket directory; anything else, including the empty string, becomes
    // a TCP host.
    if (!text.empty() && text.front() == '/') {
        host.push_back(Host::unix_socket(std::move(text)));
    } else {
        host.push_back(Host::tcp(std::move(text)));
    }
}

// Scalar options are overwritten by each later occurrence, while host, hostaddr and port append,
// so "host=a host=b" yields two hosts.
WireResult<void> Config::param(std::string_view keyword, std::string_view value) {
    if (keyword == "user") {
        user = std::string(value);
    } else if (keyword == "password") {
        password = std::string(value);
    } else if (keyword == "dbname") {
        dbname = std::string(value);
    } else if (keyword == "options") {
        options = std::string(value);
    } else if (keyword == "application_name") {
        application_name = std::string(value);
    } else if (keyword == "sslmode") {
        static constexpr std::array<std::pair<std::string_view, SslMode>, 3> words{{
            {"disable", SslMode::Disable}, {"prefer", SslMode::Prefer}, {"require", SslMode::Require}}};
        return set_word(ssl_mode, keyword, value, words);
    } else if (keyword == "sslnegotiation") {
        static constexpr std::array<std::pair<std::string_view, SslNegotiation>, 2> words{{
            {"postgres", SslNegotiation::Postgres}, {"direct", SslNegotiation::Direct}}};
        return set_word(ssl_negotiation, keyword, value, words);
    } else if (keyword == "host") {
        // Each comma-separated item becomes one host, so "host=a,,b" adds an empty TCP host
        // between a and b.
        return for_each_item(value, [&](std::string_view item) -> WireResult<void> {
            add_host(std::string(item));
            return {};
        });
    } else if (keyword == "hostaddr") {
        return for_each_item(value, [&](std::string_view item) -> WireResult<void> {
            const auto address = parse_ip(item);
            // One bad address fails the whole option, but addresses earlier in the list have
            // already been appended.
            if (!address) return invalid_value("hostaddr");
            hostaddr.push_back(*address);
            return {};
        });
    } else if (keyword == "port") {
        return for_each_item(value, [&](std::string_view item) -> WireResult<void> {
            if (item.empty()) {
                port.push_back(kDefaultPort);
                return {};
            }
            const auto number = parse_unsigned<std::uint16_t>(item);
            if (!number) return invalid_value("port");
            port.push_back(*number);
            return {};
        });
    } else if (keyword == "connect_timeout") {
        return set_timeout(connect_timeout, keyword, value);
    } else if (keyword == "tcp_user_timeout") {
        return set_timeout(tcp_user_timeout, keyword, value);
    } else if (keyword == "keepalives") {
        // Any accepted number other than 0 turns keep-alives on, so "2" counts as on.
        const auto number = parse_unsigned<std::uint64_t>(value);
        if (!number) return invalid_value("keepalives");
        keepalives = *number != 0;
    } else if (keyword == "keepalives_idle") {
        // The idle time is parsed into a local optional and copied only when positive, so a
        // non-positive value keeps the existing idle time.
        std::optional<std::chrono::nanoseconds> idle;
        if (auto r = set_timeout(idle, keyword, value); !r) return r;
        if (idle) keepalive.idle = *idle;
    } else if (keyword == "keepalives_interval") {
        return set_timeout(keepalive.interval, keyword, value);
    } else if (keyword == "keepalives_retries") {
        const auto number = parse_unsigned<std::uint32_t>(value);
        if (!number) return invalid_value("keepalives_retries");
        keepalive.retries = *number;
    } else if (keyword == "target_session_attrs") {
        static constexpr std::array<std::pair<std::string_view, TargetSessionAttrs>, 3> words{{
            {"any", TargetSessionAttrs::Any},
            {"read-write", TargetSessionAttrs::ReadWrite},
            {"read-only", TargetSessionAttrs::ReadOnly}}};
        return set_word(target_session_attrs, keyword, value, words);
    } else if (keyword == "channel_binding") {
        static constexpr std::array<std::pair<std::string_view, ChannelBinding>, 3> words{{
            {"disable", ChannelBinding::Disable},
            {"prefer", ChannelBinding::Prefer},
            {"require", ChannelBinding::Require}}};
        return set_word(channel_binding, keyword, value, words);
    } else if (keyword == "load_balance_hosts") {
        static constexpr std::array<std::pair<std::string_view, LoadBalanceHosts>, 2> words{{
            {"disable", LoadBalanceHosts::Disable}, {"random", LoadBalanceHosts::Random}}};
        return set_word(load_balance_hosts, keyword, value, words);
    } else {
        // Keywords are compared exactly, so "User" or "sslMode" is an unknown option.
        return Error::config_parse(std::make_unique<UnknownOption>(std::string(keyword)));
    }
    return {};
}

WireResult<Config> Config::parse_conn_str(std::string_view text) {
    Config config;
    WireResult<void> r;
    if (text.starts_with("postgres://")) {
        r = parse_url(config, text.substr(std::string_view("postgres://").size()));
    } else if (text.starts_with("postgresql://")) {
        r = parse_url(config, text.substr(std::string_view("postgresql://").size()));
    } else {
        r = KeywordValueParser(text).run(config);
    }
    // On failure the partly filled Config is dropped, so no option from a bad string takes effect.
    if (!r) return std::move(r).error();
    return config;
}

}  // namespace zun::wire
