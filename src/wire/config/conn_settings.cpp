/*
 * Turns the driver's ConnSettings into the Config every connection starts from. The connection
 * string, when given, is parsed first and any parse error is returned as url_invalid; each given
 * setting is then laid over that result. Single values replace, host, hostaddr and port lists are
 * appended to, and dbname must end up present and non-empty. The USER variable and the usual
 * socket directories fill in only when nothing else named a user or a host.
 */
#include "wire/config/conn_settings.hpp"

#include "common/utf8.hpp"

#include <cstdlib>

namespace zun::wire {

namespace {

// Where the server's Unix-domain socket usually lives on Linux, most
// likely first.
constexpr const char* kSocketDirectories[] = {"/run/postgresql", "/var/run/postgresql", "/tmp"};

}  // namespace

Result<Config, SettingsError> build_pg_config(const ConnSettings& settings) {
    Config config;
    if (settings.url) {
        WireResult<Config> parsed = Config::parse_conn_str(*settings.url);
        if (!parsed) return SettingsError::url_invalid(std::move(parsed).error());
        config = std::move(*parsed);
    }

    // An empty user setting is ignored, so it never clears a user taken from the connection
    // string.
    if (settings.user && !settings.user->empty()) config.user = *settings.user;
    // When USER is unset or not UTF-8, the user stays as it was: absent, or an empty string from
    // the connection string.
    if (!config.user || config.user->empty()) {
        // Not valid UTF-8 cannot be a role name we could send; the startup
        // then falls back to the operating-system user.
        if (const char* env_user = std::getenv("USER"); env_user && is_valid_utf8(env_user)) {
            config.user = env_user;
        }
    }

    // Unlike user and dbname, a given password replaces the current one even when it is empty.
    if (settings.password) config.password = *settings.password;

    if (settings.dbname && !settings.dbname->empty()) config.dbname = *settings.dbname;
    // An empty dbname setting is ignored, so an empty value here can only come from the connection
    // string, e.g. "dbname=".
    if (!config.dbname) return SettingsError::dbname_missing();
    if (config.dbname->empty()) return SettingsError::dbname_empty();

    if (settings.options) config.options = *settings.options;
    if (settings.application_name) config.application_name = *settings.application_name;

    if (settings.host) config.add_host(*settings.host);
    for (const std::string& host : settings.hosts) config.add_host(host);
    // Only when neither the connection string nor the settings named any host; the directories are
    // added in the order listed.
    if (config.host.empty()) {
        for (const char* directory : kSocketDirectories) config.host.push_back(Host::unix_socket(directory));
    }

    if (settings.hostaddr) config.hostaddr.push_back(*settings.hostaddr);
    config.hostaddr.insert(config.hostaddr.end(), settings.hostaddrs.begin(), settings.hostaddrs.end());
    // Added after the connection string's ports, and the single value before the list: a string
    // port 5432 with port 6432 and ports {7000} gives {5432, 6432, 7000}.
    if (settings.port) config.port.push_back(*settings.port);
    config.port.insert(config.port.end(), settings.ports.begin(), settings.ports.end());

    // Only these four replace fields; every other field keeps the connection string's value or its
    // default.
    if (settings.connect_timeout) config.connect_timeout = *settings.connect_timeout;
    if (settings.keepalives) config.keepalives = *settings.keepalives;
    if (settings.keepalives_idle) config.keepalive.idle = *settings.keepalives_idle;
    if (settings.ssl_mode) config.ssl_mode = *settings.ssl_mode;
    return config;
}

}  // namespace zun::wire
