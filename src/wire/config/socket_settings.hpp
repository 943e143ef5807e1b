#pragma once
// How a connection's server was reached. connect_once records it in the
// Client once the connection is ready, and every CancelToken carries a copy,
// so that a cancel request opens its socket to the very address that
// succeeded (not to a name that might now resolve elsewhere) with the same
// limits and keepalive options.

#include "wire/config/config.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zun::wire {

// The address actually connected: an IP address, or the directory holding
// the server's Unix-domain socket (raw bytes, not necessarily UTF-8).
class ServerAddr {
public:
    enum class Kind : std::uint8_t { Tcp, Unix };

    static ServerAddr tcp(boost::asio::ip::address address) { return ServerAddr(Kind::Tcp, address, {}); }
    static ServerAddr unix_socket(std::string directory) {
        return ServerAddr(Kind::Unix, {}, std::move(directory));
    }

    Kind kind() const noexcept { return kind_; }
    bool is_tcp() const noexcept { return kind_ == Kind::Tcp; }
    bool is_unix() const noexcept { return kind_ == Kind::Unix; }
    // Meaningful for Tcp only.
    const boost::asio::ip::address& address() const noexcept { return address_; }
    // Meaningful for Unix only.
    const std::string& directory() const noexcept { return directory_; }

    friend bool operator==(const ServerAddr&, const ServerAddr&) = default;

private:
    ServerAddr(Kind kind, boost::asio::ip::address address, std::string directory)
        : kind_(kind), address_(address), directory_(std::move(directory)) {}

    Kind kind_;
    boost::asio::ip::address address_;
    std::string directory_;
};

struct SocketSettings {
    ServerAddr addr;
    // The TLS server name used for the connection; none for a Unix socket.
    std::optional<std::string> hostname;
    std::uint16_t port = 0;
    std::optional<std::chrono::nanoseconds> connect_timeout;
    std::optional<std::chrono::nanoseconds> tcp_user_timeout;
    // Set only when the configuration had keepalives on.
    std::optional<KeepaliveSettings> keepalive;

    friend bool operator==(const SocketSettings&, const SocketSettings&) = default;
};

}  // namespace zun::wire
