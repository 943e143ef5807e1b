#pragma once
// Everything needed to open one server connection: identity, startup
// parameters, the hosts/addresses/ports to try, socket limits, keepalives and
// the TLS, channel-binding, server-kind and load-balancing policies.
//
// A Config is a plain value, copied freely: the pool keeps one and every
// connect attempt that swaps credentials works on its own copy.

#include "common/error_source.hpp"
#include "wire/errors/error.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zun::wire {

enum class SslMode : std::uint8_t { Disable, Prefer, Require };

// Postgres: an SSLRequest precedes the handshake; Direct: the TLS handshake
// starts at once.
enum class SslNegotiation : std::uint8_t { Postgres, Direct };

enum class TargetSessionAttrs : std::uint8_t { Any, ReadWrite, ReadOnly };

enum class ChannelBinding : std::uint8_t { Disable, Prefer, Require };

enum class LoadBalanceHosts : std::uint8_t { Disable, Random };

// One server to try: a TCP host name or textual IP address (UTF-8, possibly
// empty), or the directory that holds the server's Unix-domain socket (raw
// bytes, not necessarily UTF-8).
struct Host {
    enum class Kind : std::uint8_t { Tcp, Unix };

    Kind kind = Kind::Tcp;
    std::string text;

    static Host tcp(std::string name) { return {Kind::Tcp, std::move(name)}; }
    static Host unix_socket(std::string directory) { return {Kind::Unix, std::move(directory)}; }

    bool is_tcp() const noexcept { return kind == Kind::Tcp; }
    bool is_unix() const noexcept { return kind == Kind::Unix; }

    friend bool operator==(const Host&, const Host&) = default;
};

struct KeepaliveSettings {
    // Idle time before the first probe.
    std::chrono::nanoseconds idle = std::chrono::seconds(7200);
    // Time between probes; the system default when unset.
    std::optional<std::chrono::nanoseconds> interval;
    // Unanswered probes before the connection is dropped; the system default when unset.
    std::optional<std::uint32_t> retries;

    friend bool operator==(const KeepaliveSettings&, const KeepaliveSettings&) = default;
};

// Cause of a connection-string error: a keyword the configuration does not know.
class UnknownOption final : public ErrorSource {
public:
    explicit UnknownOption(std::string keyword) : keyword_(std::move(keyword)) {}
    // The keyword as it was given.
    const std::string& keyword() const noexcept { return keyword_; }
    std::string to_string() const override;

private:
    std::string keyword_;
};

// Cause of a connection-string error: a value that breaks its keyword's rule.
class InvalidValue final : public ErrorSource {
public:
    explicit InvalidValue(std::string option) : option_(std::move(option)) {}
    // The option's fixed name, e.g. "port", whatever spelling led to it.
    const std::string& option() const noexcept { return option_; }
    std::string to_string() const override;

private:
    std::string option_;
};

struct Config {
    std::optional<std::string> user;
    // Bytes, not necessarily UTF-8.
    std::optional<std::string> password;
    std::optional<std::string> dbname;
    // The "options" startup parameter (server command-line options).
    std::optional<std::string> options;
    std::optional<std::string> application_name;
    SslMode ssl_mode = SslMode::Prefer;
    SslNegotiation ssl_negotiation = SslNegotiation::Postgres;
    std::vector<Host> host;
    // Numeric addresses by position, used instead of resolving `host`.
    std::vector<boost::asio::ip::address> hostaddr;
    // Ports by position; a single port serves every host.
    std::vector<std::uint16_t> port;
    // Bounds each socket connect attempt separately.
    std::optional<std::chrono::nanoseconds> connect_timeout;
    std::optional<std::chrono::nanoseconds> tcp_user_timeout;
    bool keepalives = true;
    // Used only while `keepalives` is true.
    KeepaliveSettings keepalive;
    TargetSessionAttrs target_session_attrs = TargetSessionAttrs::Any;
    ChannelBinding channel_binding = ChannelBinding::Prefer;
    LoadBalanceHosts load_balance_hosts = LoadBalanceHosts::Disable;

    // Appends one host: a text starting with '/' names a Unix-socket
    // directory, anything else (the empty text included) a TCP host.
    void add_host(std::string text);

    // Applies one keyword and its value. Single-valued fields are replaced;
    // host, hostaddr and port are appended to. On an invalid list value the
    // items before the bad one stay appended.
    WireResult<void> param(std::string_view keyword, std::string_view value);

    // Reads a connection string over the defaults: the URL form when the text
    // starts with "postgres://" or "postgresql://", else the keyword=value form.
    static WireResult<Config> parse_conn_str(std::string_view text);
};

}  // namespace zun::wire
