#pragma once
// The driver's own connection settings (the arguments of PgDriver.connect, as
// far as they concern the server connection) and their conversion into the
// Config that every pooled connection is opened with.

#include "common/result.hpp"
#include "wire/config/config.hpp"
#include "wire/errors/settings_error.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zun::wire {

// Every field is optional; an empty list counts as not given.
struct ConnSettings {
    // A connection string to start from instead of the defaults.
    std::optional<std::string> url;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> dbname;
    std::optional<std::string> options;
    std::optional<std::string> application_name;
    std::optional<std::string> host;
    std::vector<std::string> hosts;
    std::optional<boost::asio::ip::address> hostaddr;
    std::vector<boost::asio::ip::address> hostaddrs;
    std::optional<std::uint16_t> port;
    std::vector<std::uint16_t> ports;
    std::optional<std::chrono::nanoseconds> connect_timeout;
    std::optional<bool> keepalives;
    std::optional<std::chrono::nanoseconds> keepalives_idle;
    std::optional<SslMode> ssl_mode;
};

// Builds the Config: the connection string (or the defaults), then the
// settings over it, the USER variable as fallback user name and the usual
// socket directories when no host is given. Reads the environment.
Result<Config, SettingsError> build_pg_config(const ConnSettings& settings);

}  // namespace zun::wire
