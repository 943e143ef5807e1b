#pragma once
// The coordinates of the throwaway server that tests/with_cluster.sh starts,
// read from its ZUN_TEST_* variables. Tests that need the server skip
// themselves when the variables are absent, except under CI=true, where a
// missing server means a broken run and fails them.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace zun::test {

struct ClusterEnv {
    std::string host;      // named by the server certificate
    std::string host_alt;  // the same server under a name the certificate does not give
    std::uint16_t port = 0;
    std::string socket_dir;
    std::string db;
    std::string password;
    std::string ca;
    std::string other_ca;
    std::string client_cert;
    std::string client_key;
    std::string other_client_cert;
    std::string other_client_key;
    std::string user_trust;
    std::string user_password;
    std::string user_md5;
    std::string user_scram;
    std::string user_cert;
    std::string user_nossl;
    std::string user_ssl;
};

inline std::optional<ClusterEnv> cluster_env() {
    const auto get = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value ? value : "";
    };
    const std::string port = get("ZUN_TEST_PORT");
    if (port.empty() || get("ZUN_TEST_HOST").empty()) return std::nullopt;
    ClusterEnv env;
    env.host = get("ZUN_TEST_HOST");
    env.host_alt = get("ZUN_TEST_HOST_ALT");
    env.port = static_cast<std::uint16_t>(std::stoi(port));
    env.socket_dir = get("ZUN_TEST_SOCKET_DIR");
    env.db = get("ZUN_TEST_DB");
    env.password = get("ZUN_TEST_PASSWORD");
    env.ca = get("ZUN_TEST_CA");
    env.other_ca = get("ZUN_TEST_OTHER_CA");
    env.client_cert = get("ZUN_TEST_CLIENT_CERT");
    env.client_key = get("ZUN_TEST_CLIENT_KEY");
    env.other_client_cert = get("ZUN_TEST_OTHER_CLIENT_CERT");
    env.other_client_key = get("ZUN_TEST_OTHER_CLIENT_KEY");
    env.user_trust = get("ZUN_TEST_USER_TRUST");
    env.user_password = get("ZUN_TEST_USER_PASSWORD");
    env.user_md5 = get("ZUN_TEST_USER_MD5");
    env.user_scram = get("ZUN_TEST_USER_SCRAM");
    env.user_cert = get("ZUN_TEST_USER_CERT");
    env.user_nossl = get("ZUN_TEST_USER_NOSSL");
    env.user_ssl = get("ZUN_TEST_USER_SSL");
    return env;
}

// Whether a missing server fails the test rather than skipping it.
inline bool server_required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

}  // namespace zun::test

// Ends the current test for want of the throwaway server: a skip, or a
// failure under CI=true.
#define ZUN_NO_CLUSTER()                                                                  \
    do {                                                                                  \
        if (::zun::test::server_required())                                               \
            GTEST_FAIL() << "no test server under CI=true (run under tests/with_cluster.sh)"; \
        GTEST_SKIP() << "no test server (run under tests/with_cluster.sh)";               \
    } while (false)

// Ends the current test unless the throwaway server is there; binds `env`.
#define ZUN_REQUIRE_CLUSTER(env)                                \
    const auto env##_found = ::zun::test::cluster_env();        \
    if (!env##_found) ZUN_NO_CLUSTER();                         \
    const ::zun::test::ClusterEnv& env = *env##_found
