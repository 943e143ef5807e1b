/*
 * Checks three things: the parsing of connection strings into Config, in both keyword and URL
 * form; build_pg_config, which merges driver ConnSettings, an optional string and the USER
 * variable; and settings_to_options escaping. Parsed results are rendered by describe into text
 * with every field and compared against a default Config altered by a per-case lambda, so one
 * failure shows every field that differs. Failing inputs go through expect_fails, which checks the
 * shared outer error and then the cause by its concrete type. Each build case sets or removes USER
 * through ScopedEnv, because the builder falls back to that variable for the user.
 */
#include "wire/config/config.hpp"
#include "wire/config/conn_settings.hpp"
#include "wire/config/settings_to_options.hpp"

#include "common/quote.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zun::wire {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// Every field in a fixed order, so that a mismatch shows as a readable diff.
std::string describe(const Config& c) {
    std::string s;
    // An unset optional prints as "unset" while an empty string prints as two quotes, so unset and
    // empty stay distinguishable in the diff.
    const auto text = [&](const char* name, const std::optional<std::string>& v) {
        s += fmt::format("{}={}\n", name, v ? debug_quote(*v) : "unset");
    };
    const auto duration = [&](const char* name, const std::optional<std::chrono::nanoseconds>& v) {
        // Durations print as raw nanosecond counts: 5s shows as 5000000000ns.
        s += fmt::format("{}={}\n", name, v ? std::to_string(v->count()) + "ns" : "unset");
    };
    text("user", c.user);
    text("password", c.password);
    text("dbname", c.dbname);
    text("options", c.options);
    text("application_name", c.application_name);
    // Enums print as their integer values, so a mismatch shows numbers rather than enumerator
    // names.
    s += fmt::format("ssl_mode={} ssl_negotiation={}\n", int(c.ssl_mode), int(c.ssl_negotiation));
    s += "host=";
    // Each host carries its kind, so a TCP host and a socket directory with the same text still
    // print differently.
    for (const Host& h : c.host) s += (h.is_unix() ? "unix:" : "tcp:") + debug_quote(h.text) + " ";
    s += "\nhostaddr=";
    for (const auto& a : c.hostaddr) s += a.to_string() + " ";
    s += "\nport=";
    for (const auto p : c.port) s += std::to_string(p) + " ";
    s += "\n";
    duration("connect_timeout", c.connect_timeout);
    duration("tcp_user_timeout", c.tcp_user_timeout);
    // keepalive.idle is printed directly because, unlike interval and retries, it is not optional.
    s += fmt::format("keepalives={} idle={}ns\n", c.keepalives, c.keepalive.idle.count());
    duration("interval", c.keepalive.interval);
    s += fmt::format("retries={}\n", c.keepalive.retries ? std::to_string(*c.keepalive.retries) : "unset");
    s += fmt::format("target_session_attrs={} channel_binding={} load_balance_hosts={}\n",
                     int(c.target_session_attrs), int(c.channel_binding), int(c.load_balance_hosts));
    return s;
}

// Applies a case's change to a default-constructed Config; a no-op lambda therefore asserts that
// the input leaves every default untouched.
Config expected(void (*change)(Config&)) {
    Config c;
    change(c);
    return c;
}

// One input string with the edit that turns the defaults into the Config the input must parse to.
struct ValidCase {
    std::string input;
    void (*change)(Config&);  // applied to the defaults to give the expected Config
};

void expect_parses(const std::vector<ValidCase>& cases) {
    for (const auto& tc : cases) {
        // Every failure inside this iteration is tagged with the quoted input, control bytes
        // included.
        SCOPED_TRACE(debug_quote(tc.input));
        WireResult<Config> parsed = Config::parse_conn_str(tc.input);
        // The streamed message is only evaluated when the assertion fails, that is when parsed
        // holds an error, so error() is never read from a success.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().cause()->to_string();
        EXPECT_EQ(describe(*parsed), describe(expected(tc.change)));
    }
}

// The kind of cause a failing case expects: a plain message, or one of the two typed causes that
// also carry the option name.
enum class CauseType { Message, UnknownOption, InvalidValue };

struct ErrorCase {
    std::string input;
    CauseType type;
    std::string cause;  // the cause's text; for the two option causes, the option itself
};

void expect_fails(const std::vector<ErrorCase>& cases) {
    for (const auto& tc : cases) {
        SCOPED_TRACE(debug_quote(tc.input));
        WireResult<Config> parsed = Config::parse_conn_str(tc.input);
        // describe(*parsed) is only evaluated if parsing unexpectedly succeeded, so it always
        // reads a value.
        ASSERT_FALSE(parsed.has_value()) << describe(*parsed);
        const Error& error = parsed.error();
        // Every parse failure shares one outer kind and text; the detail lives only in the cause.
        EXPECT_EQ(error.kind(), ErrorKind::ConfigParse);
        EXPECT_EQ(error.to_string(), "invalid connection string");
        const ErrorSource* cause = error.cause();
        ASSERT_NE(cause, nullptr);
        switch (tc.type) {
            case CauseType::Message:
                EXPECT_EQ(cause->to_string(), tc.cause);
                break;
            case CauseType::UnknownOption: {
                // The typed causes are told apart with dynamic_cast, so a cause with the right
                // text but the wrong type still fails the check.
                const auto* unknown = dynamic_cast<const UnknownOption*>(cause);
                ASSERT_NE(unknown, nullptr) << cause->to_string();
                EXPECT_EQ(unknown->keyword(), tc.cause);
                // The text is checked as well, pinning the backquoted format that is built from
                // the stored keyword.
                EXPECT_EQ(cause->to_string(), "unknown option `" + tc.cause + "`");
                break;
            }
            case CauseType::InvalidValue: {
                const auto* invalid = dynamic_cast<const InvalidValue*>(cause);
                ASSERT_NE(invalid, nullptr) << cause->to_string();
                EXPECT_EQ(invalid->option(), tc.cause);
                EXPECT_EQ(cause->to_string(), "invalid value for option `" + tc.cause + "`");
                break;
            }
        }
    }
}

// Keyword form: blank-separated keyword=value pairs. For single-valued fields a later repeat
// replaces the earlier value, while the host and port lists grow with each repeat. Blanks around
// '=' are allowed.
TEST(ConfigKeywordForm, ValidStrings) {
    expect_parses({
        {"", [](Config&) {}},
        {"   ", [](Config&) {}},
        // An '=' where a keyword should start ends the parse; the rest is ignored.
        {"=x", [](Config&) {}},
        {"user=a =junk 'unterminated", [](Config& c) { c.user = "a"; }},
        {"user=bob password=secret dbname=app options=-cx=1 application_name=svc",
         [](Config& c) {
             c.user = "bob";
             c.password = "secret";
             c.dbname = "app";
             // Only the first '=' after the keyword separates, so the value keeps its own '='.
             c.options = "-cx=1";
             c.application_name = "svc";
         }},
        {"  user =\tbob\n  dbname= app  ", [](Config& c) { c.user = "bob"; c.dbname = "app"; }},
        // The blank after the first '=' is skipped, so the value is the next word.
        {"user= dbname=x", [](Config& c) { c.user = "dbname=x"; }},
        {"user=a user=b", [](Config& c) { c.user = "b"; }},
        // Unicode white space separates as well as ASCII white space.
        {"user=a\u3000dbname=b\u00a0port=1", [](Config& c) {
             c.user = "a";
             c.dbname = "b";
             // The no-break space and the ideographic space end a value just as an ASCII blank
             // does.
             c.port = {1};
         }},
        {"host=a,b port=5432,5433", [](Config& c) {
             // Host and port lists are kept separately, one entry per comma-separated item, in
             // input order.
             c.host = {Host::tcp("a"), Host::tcp("b")};
             c.port = {5432, 5433};
         }},
        {"host=a host=/var/run/pg,,x", [](Config& c) {
             // The second host= appends to the first. Within it, an item starting with '/' becomes
             // a socket directory, and the empty item between the two commas becomes an empty TCP
             // host.
             c.host = {Host::tcp("a"), Host::unix_socket("/var/run/pg"), Host::tcp(""), Host::tcp("x")};
         }},
        {"host='a b'", [](Config& c) { c.host = {Host::tcp("a b")}; }},
        {"host=''", [](Config& c) { c.host = {Host::tcp("")}; }},
        {"port='' port=,+7,65535", [](Config& c) { c.port = {5432, 5432, 7, 65535}; }},
        {"hostaddr=10.0.0.5,::1,::ffff:1.2.3.4", [](Config& c) {
             // Each hostaddr item must be a numeric IPv4 or IPv6 address, the IPv4-mapped form
             // included.
             c.hostaddr = {make_address("10.0.0.5"), make_address("::1"), make_address("::ffff:1.2.3.4")};
         }},
        // Quoted and unquoted values: a backslash makes the next character literal.
        {R"(password='it\'s a \\ test' options=a\ b\\c application_name=caf\é)", [](Config& c) {
             c.password = R"(it's a \ test)";
             c.options = R"(a b\c)";
             // The escaped character may be multibyte; only the backslash is removed.
             c.application_name = "café";
         }},
        {"options='-c x=1 -c y=2'", [](Config& c) { c.options = "-c x=1 -c y=2"; }},
        {"sslmode=disable sslnegotiation=direct target_session_attrs=read-write "
         "channel_binding=require load_balance_hosts=random",
         [](Config& c) {
             // Each enum keyword accepts exactly these lower-case spellings; case-varied ones are
             // refused in ErrorTexts.
             c.ssl_mode = SslMode::Disable;
             c.ssl_negotiation = SslNegotiation::Direct;
             c.target_session_attrs = TargetSessionAttrs::ReadWrite;
             c.channel_binding = ChannelBinding::Require;
             c.load_balance_hosts = LoadBalanceHosts::Random;
         }},
        {"sslmode=require target_session_attrs=read-only channel_binding=disable", [](Config& c) {
             // The following case names each default explicitly, and require followed by prefer
             // ends at prefer. It must therefore give a Config equal to an untouched one.
             c.ssl_mode = SslMode::Require;
             c.target_session_attrs = TargetSessionAttrs::ReadOnly;
             c.channel_binding = ChannelBinding::Disable;
         }},
        {"sslmode=require sslmode=prefer sslnegotiation=postgres target_session_attrs=any "
         "channel_binding=prefer load_balance_hosts=disable",
         [](Config&) {}},
        // Non-positive timeouts are accepted and leave the field as it was.
        {"connect_timeout=0 tcp_user_timeout=-5 keepalives_idle=0 keepalives_interval=-1",
         [](Config&) {}},
        {"connect_timeout=5 connect_timeout=0", [](Config& c) { c.connect_timeout = 5s; }},
        {"connect_timeout=+10 tcp_user_timeout=3 keepalives_idle=30 keepalives_interval=5 keepalives_retries=0",
         [](Config& c) {
             // Timeouts are whole seconds with an optional '+': +10 gives 10s.
             // keepalives_retries=0 is kept as a set zero, unlike the timeouts, where a
             // non-positive value leaves the field as it was.
             c.connect_timeout = 10s;
             c.tcp_user_timeout = 3s;
             c.keepalive.idle = 30s;
             c.keepalive.interval = 5s;
             // After this case, seconds equal to the int64 maximum saturate at nanoseconds::max().
             // The int64 minimum is non-positive and so changes nothing. Any keepalives value
             // other than 0 leaves keepalives on, up to the u64 maximum, and retries take the full
             // u32 range.
             c.keepalive.retries = 0;
         }},
        // Seconds beyond what the duration type holds saturate rather than wrap.
        {"connect_timeout=9223372036854775807",
         [](Config& c) { c.connect_timeout = std::chrono::nanoseconds::max(); }},
        {"connect_timeout=-9223372036854775808", [](Config&) {}},
        {"keepalives=0", [](Config& c) { c.keepalives = false; }},
        {"keepalives=0 keepalives=18446744073709551615", [](Config&) {}},
        {"keepalives_retries=+4294967295", [](Config& c) { c.keepalive.retries = 4294967295u; }},
    });
}

// Error causes come in three shapes: a plain message from the tokenizer, UnknownOption for a
// keyword that is not recognised (matched case-sensitively), and InvalidValue for a recognised
// keyword whose value fails. Only disable, prefer and require are accepted for sslmode. hostaddr
// takes only a literal address without zone or leading zeros. A trailing empty hostaddr item is
// refused, and timeouts must be integers within int64.
TEST(ConfigKeywordForm, ErrorTexts) {
    // Positions are byte offsets from zero. In "host x" the x sits at byte 5. In the euro case,
    // "user=a " (7 bytes) plus "host" (4) plus the two-byte no-break space put the euro sign at
    // byte 13. A missing value, a keyword at the end without '=', and a trailing backslash all
    // report unexpected EOF.
    expect_fails({
        {"port=", CauseType::Message, "unexpected EOF"},
        {"user=a port=  ", CauseType::Message, "unexpected EOF"},
        {"port=\\", CauseType::Message, "unexpected EOF"},
        {"host", CauseType::Message, "unexpected EOF"},
        {"host  ", CauseType::Message, "unexpected EOF"},
        {"host x", CauseType::Message, "unexpected character at byte 5: expected `=` but got `x`"},
        {"user=a host\u00a0€", CauseType::Message,
         "unexpected character at byte 13: expected `=` but got `€`"},
        {"host='x", CauseType::Message, "unterminated quoted connection parameter value"},
        {"host='x\\'", CauseType::Message, "unterminated quoted connection parameter value"},
        {"host='x\\", CauseType::Message, "unterminated quoted connection parameter value"},
        {"hots=x", CauseType::UnknownOption, "hots"},
        {"User=x", CauseType::UnknownOption, "User"},
        {"user=a sslcert=/x", CauseType::UnknownOption, "sslcert"},
        {"sslmode=verify-full", CauseType::InvalidValue, "sslmode"},
        {"sslmode=allow", CauseType::InvalidValue, "sslmode"},
        {"sslmode=Require", CauseType::InvalidValue, "sslmode"},
        {"sslnegotiation=tls", CauseType::InvalidValue, "sslnegotiation"},
        {"target_session_attrs=read_write", CauseType::InvalidValue, "target_session_attrs"},
        {"channel_binding=''", CauseType::InvalidValue, "channel_binding"},
        {"load_balance_hosts=Random", CauseType::InvalidValue, "load_balance_hosts"},
        {"port=65536", CauseType::InvalidValue, "port"},
        {"port=-1", CauseType::InvalidValue, "port"},
        {"port=+", CauseType::InvalidValue, "port"},
        {"port=' 1'", CauseType::InvalidValue, "port"},
        {"port=1,x", CauseType::InvalidValue, "port"},
        {"hostaddr=1.2.3", CauseType::InvalidValue, "hostaddr"},
        {"hostaddr=01.2.3.4", CauseType::InvalidValue, "hostaddr"},
        {"hostaddr=localhost", CauseType::InvalidValue, "hostaddr"},
        {"hostaddr=fe80::1%eth0", CauseType::InvalidValue, "hostaddr"},
        {"hostaddr=''", CauseType::InvalidValue, "hostaddr"},
        {"hostaddr=::1,", CauseType::InvalidValue, "hostaddr"},
        {"connect_timeout=5s", CauseType::InvalidValue, "connect_timeout"},
        {"connect_timeout=-", CauseType::InvalidValue, "connect_timeout"},
        {"connect_timeout=9223372036854775808", CauseType::InvalidValue, "connect_timeout"},
        {"tcp_user_timeout=1.5", CauseType::InvalidValue, "tcp_user_timeout"},
        {"keepalives_idle=x", CauseType::InvalidValue, "keepalives_idle"},
        {"keepalives_interval=''", CauseType::InvalidValue, "keepalives_interval"},
        {"keepalives=-1", CauseType::InvalidValue, "keepalives"},
        {"keepalives=on", CauseType::InvalidValue, "keepalives"},
        {"keepalives_retries=4294967296", CauseType::InvalidValue, "keepalives_retries"},
        {"keepalives_retries=-0", CauseType::InvalidValue, "keepalives_retries"},
        // Only the exact lower-case prefixes select the URL form.
        {"POSTGRES://h", CauseType::Message, "unexpected EOF"},
    });
}

// A list value is applied item by item, so a bad item leaves the items before it in place and
// stops there: 5433 is kept, x fails, and 5434 is never reached.
TEST(ConfigParam, ListKeepsItemsBeforeTheBadOne) {
    Config config;
    ASSERT_TRUE(config.param("port", "5433,x,5434").has_error());
    EXPECT_EQ(config.port, std::vector<std::uint16_t>{5433});

    // The same holds for hostaddr: ::1 stays appended when the next item fails.
    ASSERT_TRUE(config.param("hostaddr", "::1,nope").has_error());
    EXPECT_EQ(config.hostaddr, std::vector{make_address("::1")});
}

// URL form: user[:password]@hosts/dbname?query, percent-decoded. Each host in the authority part
// adds one port entry, 5432 when it has no port of its own or an empty one.
TEST(ConfigUrlForm, ValidStrings) {
    expect_parses({
        {"postgres://", [](Config&) {}},
        {"postgresql://", [](Config&) {}},
        {"postgres://web@db1:5433,[::1]/app?application_name=reports", [](Config& c) {
             c.user = "web";
             c.host = {Host::tcp("db1"), Host::tcp("::1")};
             // Brackets hold an IPv6 literal so that its colons are not taken for the port
             // separator; the brackets are not kept in the host.
             c.port = {5433, 5432};
             c.dbname = "app";
             c.application_name = "reports";
         }},
        {"postgresql://[2001:db8::1]:6000,h2:", [](Config& c) {
             c.host = {Host::tcp("2001:db8::1"), Host::tcp("h2")};
             c.port = {6000, 5432};
         }},
        {"postgres://,h", [](Config& c) {
             c.host = {Host::tcp(""), Host::tcp("h")};
             c.port = {5432, 5432};
         }},
        // The password is decoded into bytes without a UTF-8 check.
        {"postgres://u%40x:p%3Ass%FF@h", [](Config& c) {
             c.user = "u@x";
             c.password = "p:ss\xFF";
             c.host = {Host::tcp("h")};
             c.port = {5432};
         }},
        {"postgres://:pw:more@", [](Config& c) {
             // Only the first ':' of the user part splits user from password, so the password
             // keeps its later colons. An empty user before ':' or '@' is set to "" rather than
             // left unset.
             c.user = "";
             c.password = "pw:more";
         }},
        {"postgres://@h", [](Config& c) {
             c.user = "";
             c.host = {Host::tcp("h")};
             c.port = {5432};
         }},
        // Only '%' with two hex digits (either case) is decoded.
        {"postgres://u%zz%4%e2%82%AC%@/d%2", [](Config& c) {
             // The three escaped bytes become one character, while %zz, %4 and the final % stay
             // literal; d%2 in the path likewise stays as typed.
             c.user = "u%zz%4€%";
             c.dbname = "d%2";
         }},
        // Unix socket directories, also with bytes that are not UTF-8.
        {"postgres://%2Fvar%2Frun", [](Config& c) {
             // A host whose decoded text starts with '/' is a socket directory. It may hold bytes
             // that are not UTF-8, unlike a TCP host name, and it still gets a port entry.
             c.host = {Host::unix_socket("/var/run")};
             c.port = {5432};
         }},
        {"postgres://%2Fsock%FF:5433/db", [](Config& c) {
             c.host = {Host::unix_socket("/sock\xFF")};
             c.port = {5433};
             c.dbname = "db";
         }},
        {"postgres://[%2Ftmp]:1", [](Config& c) {
             // Brackets may also wrap an encoded socket directory.
             c.host = {Host::unix_socket("/tmp")};
             c.port = {1};
         }},
        // A port text is applied like the "port" keyword, list and all.
        {"postgres://h:5433%2C5434", [](Config& c) {
             // %2C decodes to a comma, so one port text yields two entries although only one host
             // was named.
             c.host = {Host::tcp("h")};
             c.port = {5433, 5434};
         }},
        {"postgres://h/my%20db", [](Config& c) {
             c.host = {Host::tcp("h")};
             c.port = {5432};
             c.dbname = "my db";
         }},
        {"postgres://h/?", [](Config& c) {
             // An empty query after '?' sets nothing beyond the host.
             c.host = {Host::tcp("h")};
             c.port = {5432};
         }},
        {"postgres:///db?host=%2Ftmp&host=a,b&port=7&user=x%3Dy=z&", [](Config& c) {
             // In the query, host=%2Ftmp gives a socket directory, but host=a,b stays one TCP host
             // whose name holds the comma. Query hosts add no port entries, so port holds only the
             // 7. Each parameter splits at its first '=', so user=x%3Dy=z gives x=y=z, and a
             // trailing '&' is ignored.
             c.host = {Host::unix_socket("/tmp"), Host::tcp("a,b")};
             c.port = {7};
             c.dbname = "db";
             c.user = "x=y=z";
         }},
        {"postgres://h?host=&host=%2F%FF", [](Config& c) {
             // An empty query host becomes an empty TCP host, appended after h, and a query socket
             // directory may hold non-UTF-8 bytes as well.
             c.host = {Host::tcp("h"), Host::tcp(""), Host::unix_socket("/\xFF")};
             c.port = {5432};
         }},
        {"postgres://h?options=-c%20x%3D1&sslmode=require&connect_timeout=10&target_session_attrs=read-only",
         [](Config& c) {
             c.host = {Host::tcp("h")};
             c.port = {5432};
             c.options = "-c x=1";
             c.ssl_mode = SslMode::Require;
             c.connect_timeout = 10s;
             c.target_session_attrs = TargetSessionAttrs::ReadOnly;
         }},
        {"postgres://h?hostaddr=127.0.0.1&port=", [](Config& c) {
             c.host = {Host::tcp("h")};
             // "port=" with an empty value appends another default 5432 after the one added for h.
             c.port = {5432, 5432};
             c.hostaddr = {make_address("127.0.0.1")};
         }},
    });
}

// Malformed brackets or port text in the authority part fail as InvalidValue for host or port. A
// query key without '=' is an unterminated parameter. UTF-8 errors count from the start of the
// decoded component, not the URL: in "h%E2%82x" the bad sequence starts at index 1 of the host
// text, and in "a%C0%80" at index 1 of the value.
TEST(ConfigUrlForm, ErrorTexts) {
    expect_fails({
        {"postgres://[::1", CauseType::InvalidValue, "host"},
        {"postgres://[::1]x", CauseType::InvalidValue, "host"},
        {"postgres://a,[::1]5432/db", CauseType::InvalidValue, "host"},
        {"postgres://h:x", CauseType::InvalidValue, "port"},
        {"postgres://h:70000", CauseType::InvalidValue, "port"},
        {"postgres://h?sslmode", CauseType::Message, "unterminated parameter"},
        {"postgres://h?user=a&sslmode", CauseType::Message, "unterminated parameter"},
        {"postgres://h?bogus=1", CauseType::UnknownOption, "bogus"},
        {"postgres://h?sslmode=allow", CauseType::InvalidValue, "sslmode"},
        {"postgres://h?hostaddr=h", CauseType::InvalidValue, "hostaddr"},
        {"postgres://%FF@h", CauseType::Message, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"postgres://h%C3", CauseType::Message, "incomplete utf-8 byte sequence from index 1"},
        {"postgres://h%E2%82x", CauseType::Message, "invalid utf-8 sequence of 2 bytes from index 1"},
        {"postgres://h/%FF", CauseType::Message, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"postgres://h:%FF", CauseType::Message, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"postgres://h?%FF=1", CauseType::Message, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"postgres://h?user=a%C0%80", CauseType::Message, "invalid utf-8 sequence of 1 bytes from index 1"},
        {"postgres://h?host=x%FF", CauseType::Message, "invalid utf-8 sequence of 1 bytes from index 1"},
    });
}

// Sets or removes an environment variable for one test and puts the old
// value back afterwards.
class ScopedEnv {
public:
    // The old value is copied into a std::string before setenv runs, because the pointer getenv
    // returned may not stay valid once the variable changes; a null value removes the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // old_ is set only if the variable existed, so an originally absent variable is removed again
    // rather than set to empty.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the caller's pointer is stored, so the name must outlive the ScopedEnv; the string
    // literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

// One build case: a label for the trace, the USER value to install, the settings to fill in, and
// the edit of a default Config expected from build_pg_config.
struct BuildCase {
    const char* name;
    const char* env_user;  // nullptr: USER removed
    void (*settings)(ConnSettings&);
    void (*change)(Config&);  // applied to the defaults to give the expected Config
};

// The three socket directories the builder fills in when nothing names a host, in this order.
constexpr auto kDefaultSockets = [](Config& c) {
    c.host = {Host::unix_socket("/run/postgresql"), Host::unix_socket("/var/run/postgresql"),
              Host::unix_socket("/tmp")};
};

TEST(BuildPgConfig, BuildsTheConfig) {
    const BuildCase cases[] = {
        {"driver settings", "envuser",
         [](ConnSettings& s) {
             s.user = "alice";
             s.password = "pw";
             s.dbname = "app";
             s.options = "-c x=1";
             s.application_name = "svc";
             s.host = "db1";
             // A single port setting becomes a one-item port list.
             s.port = 6432;
             // The builder keeps sub-second durations such as 2500ms, whereas the keyword form
             // only takes whole seconds.
             s.connect_timeout = 2500ms;
             s.keepalives = false;
             s.keepalives_idle = 60s;
             s.ssl_mode = SslMode::Require;
         },
         [](Config& c) {
             c.user = "alice";
             c.password = "pw";
             c.dbname = "app";
             c.options = "-c x=1";
             c.application_name = "svc";
             c.host = {Host::tcp("db1")};
             c.port = {6432};
             c.connect_timeout = 2500ms;
             c.keepalives = false;
             c.keepalive.idle = 60s;
             c.ssl_mode = SslMode::Require;
         }},
        {"no host: the usual socket directories, keepalives on", "envuser",
         [](ConnSettings& s) { s.dbname = "app"; },
         [](Config& c) {
             // With no user setting, the user comes from USER, and with no host at all the socket
             // defaults apply.
             c.user = "envuser";
             c.dbname = "app";
             kDefaultSockets(c);
         }},
        {"empty host is one TCP host", "envuser",
         [](ConnSettings& s) {
             s.dbname = "app";
             s.host = "";
         },
         [](Config& c) {
             c.user = "envuser";
             c.dbname = "app";
             // An empty host setting counts as given: it becomes one TCP host named "", and the
             // socket defaults are not used.
             c.host = {Host::tcp("")};
         }},
        {"host then hosts, socket paths recognised", "envuser",
         [](ConnSettings& s) {
             s.dbname = "app";
             s.host = "db1";
             s.hosts = {"db2", "/sock"};
         },
         [](Config& c) {
             c.user = "envuser";
             c.dbname = "app";
             // host comes before hosts, and a leading '/' in either marks a socket directory.
             c.host = {Host::tcp("db1"), Host::tcp("db2"), Host::unix_socket("/sock")};
         }},
        {"empty user falls back to USER, even an empty one", "",
         [](ConnSettings& s) {
             s.user = "";
             s.dbname = "app";
             s.host = "/var/run/pg";
         },
         [](Config& c) {
             // An empty user setting counts as absent, so USER is read, and a USER that is set but
             // empty is still taken as the user.
             c.user = "";
             c.dbname = "app";
             c.host = {Host::unix_socket("/var/run/pg")};
         }},
        {"no USER leaves the user unset", nullptr,
         [](ConnSettings& s) {
             s.user = "";
             s.dbname = "app";
             s.host = "h";
         },
         [](Config& c) {
             // With USER removed and no non-empty user anywhere, user stays unset.
             c.dbname = "app";
             c.host = {Host::tcp("h")};
         }},
        {"USER that is not UTF-8 is ignored", "bad\xFF",
         [](ConnSettings& s) {
             s.dbname = "app";
             s.host = "h";
         },
         [](Config& c) {
             // A USER value that is not valid UTF-8 is dropped, so user stays unset.
             c.dbname = "app";
             c.host = {Host::tcp("h")};
         }},
        {"empty texts replace password, options and application name", "u",
         [](ConnSettings& s) {
             // url may hold the keyword form as well as a URL.
             s.url = "password=old options=o application_name=a dbname=d";
             s.password = "";
             s.options = "";
             s.application_name = "";
             s.host = "h";
         },
         [](Config& c) {
             c.user = "u";
             // Unlike user and dbname, empty password, options and application_name settings
             // replace the values parsed from the string.
             c.password = "";
             c.options = "";
             c.application_name = "";
             c.dbname = "d";
             c.host = {Host::tcp("h")};
         }},
        {"settings append to and override the connection string", "envuser",
         [](ConnSettings& s) {
             s.url = "postgres://bob@a:1/urldb?hostaddr=10.0.0.1&connect_timeout=9";
             s.dbname = "app";
             s.host = "b";
             s.hostaddr = make_address("10.0.0.2");
             s.hostaddrs = {make_address("::1")};
             s.port = 2;
             s.ports = {3, 4};
             s.connect_timeout = 1s;
         },
         [](Config& c) {
             // The string's user wins over USER. The string's hosts, hostaddrs and ports come
             // first, and the settings append after them: host then hosts, hostaddr then
             // hostaddrs, port then ports, giving ports 1, 2, 3, 4. Single-valued fields such as
             // dbname and connect_timeout are replaced.
             c.user = "bob";
             c.dbname = "app";
             c.host = {Host::tcp("a"), Host::tcp("b")};
             c.hostaddr = {make_address("10.0.0.1"), make_address("10.0.0.2"), make_address("::1")};
             c.port = {1, 2, 3, 4};
             c.connect_timeout = 1s;
         }},
        {"empty user in the connection string falls back to USER", "envuser",
         [](ConnSettings& s) { s.url = "user='' dbname=d host=h"; },
         [](Config& c) {
             // An empty user from the string falls back to USER, just like an empty user setting.
             c.user = "envuser";
             c.dbname = "d";
             c.host = {Host::tcp("h")};
         }},
        {"a named dbname overrides an empty one from the string", "envuser",
         [](ConnSettings& s) {
             s.url = "dbname=''";
             s.dbname = "app";
         },
         [](Config& c) {
             c.user = "envuser";
             // The non-empty dbname setting replaces the empty one from the string, and because no
             // host is named anywhere, the socket defaults apply.
             c.dbname = "app";
             kDefaultSockets(c);
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The ScopedEnv lives for one iteration, so each case sees only its own USER, and the old
        // value is back before the next case.
        ScopedEnv env("USER", tc.env_user);
        ConnSettings settings;
        tc.settings(settings);
        auto built = build_pg_config(settings);
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        EXPECT_EQ(describe(*built), describe(expected(tc.change)));
    }
}

// An empty dbname setting counts as missing. An empty dbname that comes from the string is
// reported as empty instead, and that kind wins when both are empty. A string that fails to parse
// is reported as an invalid url.
TEST(BuildPgConfig, Failures) {
    const struct {
        const char* name;
        void (*settings)(ConnSettings&);
        SettingsError::Kind kind;
        std::string_view text;
    } cases[] = {
        {"no dbname", [](ConnSettings&) {}, SettingsError::Kind::DbnameMissing,
         "configuration property \"dbname\" not found"},
        {"empty dbname setting", [](ConnSettings& s) { s.dbname = ""; }, SettingsError::Kind::DbnameMissing,
         "configuration property \"dbname\" not found"},
        {"empty dbname from the string", [](ConnSettings& s) { s.url = "dbname=''"; },
         SettingsError::Kind::DbnameEmpty, "configuration property \"dbname\" contains an empty string"},
        {"empty dbname from both", [](ConnSettings& s) { s.url = "dbname=''"; s.dbname = ""; },
         SettingsError::Kind::DbnameEmpty, "configuration property \"dbname\" contains an empty string"},
        {"bad keyword string", [](ConnSettings& s) { s.url = "hots=x"; s.dbname = "app"; },
         SettingsError::Kind::UrlInvalid, "configuration property \"url\" is invalid: invalid connection string"},
        {"bad URL", [](ConnSettings& s) { s.url = "postgres://[::1"; s.dbname = "app"; },
         SettingsError::Kind::UrlInvalid, "configuration property \"url\" is invalid: invalid connection string"},
    };
    // One USER value for the whole table keeps the results independent of the machine's
    // environment.
    ScopedEnv env("USER", "envuser");
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ConnSettings settings;
        tc.settings(settings);
        auto built = build_pg_config(settings);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().kind(), tc.kind);
        EXPECT_EQ(built.error().to_string(), tc.text);
        // url_error() is non-null exactly for the UrlInvalid kind.
        EXPECT_EQ(built.error().url_error() != nullptr, tc.kind == SettingsError::Kind::UrlInvalid);
    }
}

// No dbname is set here, yet the url failure is reported, so the string is parsed before dbname is
// checked. Walking source() from the outer error yields the parse error and then its own cause, so
// the detail survives the wrapping.
TEST(BuildPgConfig, UrlErrorKeepsTheParseDetailInItsChain) {
    ConnSettings settings;
    settings.url = "hots=x";
    auto built = build_pg_config(settings);
    ASSERT_FALSE(built.has_value());
    std::vector<std::string> chain;
    for (const ErrorSource* s = built.error().source(); s != nullptr; s = s->source()) {
        chain.push_back(s->to_string());
    }
    EXPECT_EQ(chain, (std::vector<std::string>{"invalid connection string", "unknown option `hots`"}));
    EXPECT_EQ(built.error().url_error()->kind(), ErrorKind::ConfigParse);
}

// Each pair becomes "-c key=value", joined by single blanks, and an empty list gives an empty
// string. In both key and value, each backslash and each white-space character gets a preceding
// backslash, while quotes, '=' and commas are left alone.
TEST(SettingsToOptions, EscapesWhatTheServerSplitsOn) {
    using Settings = std::vector<std::pair<std::string_view, std::string_view>>;
    const struct {
        Settings settings;
        std::string_view options;
    } cases[] = {
        {{}, ""},
        {{{"search_path", "public"}}, "-c search_path=public"},
        {{{"a", "1"}, {"b", "2"}, {"c", ""}}, "-c a=1 -c b=2 -c c="},
        {{{"search_path", "my schema, public"}}, R"(-c search_path=my\ schema,\ public)"},
        {{{"x", R"(C:\dir\)"}}, R"(-c x=C:\\dir\\)"},
        {{{"x", "a\tb\nc\rd\ve\ff"}}, "-c x=a\\\tb\\\nc\\\rd\\\ve\\\ff"},
        {{{"odd key", "v"}}, R"(-c odd\ key=v)"},
        {{{"x", "'quoted' = \"fine\""}}, R"(-c x='quoted'\ =\ "fine")"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(settings_to_options(tc.settings), tc.options);
    }
}

}  // namespace
}  // namespace zun::wire
