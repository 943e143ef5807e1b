#pragma once
// Shared by the tests of statements, row streams, extended queries and the
// type lookup: a fixture with a connection to the test server and a schema
// of its own (so tests running in parallel never meet), parameter values in
// text form, and the fake server's side of the extended protocol.

#include "support/cluster_env.hpp"
#include "support/connect_runtime.hpp"
#include "support/fake_server.hpp"

#include "wire/protocol/bind_param.hpp"
#include "wire/channel/client.hpp"
#include "wire/config/config.hpp"
#include "wire/errors/error.hpp"
#include "wire/channel/simple_query.hpp"
#include "wire/errors/sql_state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zun::test {

// A parameter value sent in text form, or NULL; the server parses it for
// the parameter's type.
class TextValue final : public wire::BindParam {
public:
    explicit TextValue(std::optional<std::string> text) : text_(std::move(text)) {}
    std::int16_t encode_format(const wire::PgType&) const override { return 0; }
    wire::ToSqlResult to_sql_checked(const wire::PgType&, BytesMut& out) const override {
        if (!text_) return wire::IsNull::Yes;
        out.put_bytes(*text_);
        return wire::IsNull::No;
    }

private:
    std::optional<std::string> text_;
};

// The value of a result or the failure, with the cause chain in the message.
template <class T>
std::optional<T> expect_ok(std::optional<wire::WireResult<T>> result, std::string_view what) {
    if (!result) return std::nullopt;  // the watchdog has failed the test
    if (!*result) {
        ADD_FAILURE() << what << ": " << cause_chain(result->error());
        return std::nullopt;
    }
    return std::move(**result);
}

template <class T>
std::optional<wire::Error> expect_error(std::optional<wire::WireResult<T>> result, std::string_view what) {
    if (!result) return std::nullopt;
    if (*result) {
        ADD_FAILURE() << what << ": succeeded";
        return std::nullopt;
    }
    return std::move(*result).error();
}

// The SQLSTATE of a server error; empty for any other error.
inline std::string code_of(const wire::Error& error) {
    const wire::SqlState* state = error.sql_state();
    return state ? std::string(state->code()) : std::string();
}

// A connection to the test server (trust user, TCP, no TLS) and a schema
// that is dropped with everything in it when the test ends.
class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = cluster_env();
        if (!env_) ZUN_NO_CLUSTER();
        main_ = connect();
        ASSERT_TRUE(main_);
        static std::atomic<int> serial{0};
        schema_ = "h20_" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
        exec("CREATE SCHEMA " + schema_);
    }

    void TearDown() override {
        if (main_ && !schema_.empty()) exec("DROP SCHEMA " + schema_ + " CASCADE");
    }

    // Another connection to the same server.
    std::optional<Opened> connect() {
        wire::Config config;
        config.add_host(env_->host);
        config.port.push_back(env_->port);
        config.dbname = env_->db;
        config.user = env_->user_trust;
        config.ssl_mode = wire::SslMode::Disable;
        auto opened = rt_.connect(std::move(config), plain_connector());
        if (!opened) return std::nullopt;
        if (!*opened) {
            ADD_FAILURE() << "connect: " << cause_chain(opened->error());
            return std::nullopt;
        }
        return std::move(**opened);
    }

    wire::Client& client() { return main_->client; }
    std::shared_ptr<wire::ClientInner> inner() { return main_->client.inner(); }

    // `name` qualified with the test's schema.
    std::string q(std::string_view name) const { return schema_ + "." + std::string(name); }

    void exec(const wire::Client& on, const std::string& sql) {
        auto done = rt_.run(on.batch_execute(sql));
        ASSERT_TRUE(done);
        ASSERT_TRUE(*done) << sql << ": " << cause_chain(done->error());
    }
    void exec(const std::string& sql) { exec(client(), sql); }

    // The first column of every row, as text.
    std::vector<std::optional<std::string>> column(const wire::Client& on, const std::string& sql) {
        auto values = rt_.query_column(on, sql);
        if (!values) {
            ADD_FAILURE() << sql << ": " << cause_chain(values.error());
            return {};
        }
        return std::move(*values);
    }

    std::string single(const wire::Client& on, const std::string& sql) {
        auto values = column(on, sql);
        if (values.size() != 1 || !values[0]) {
            ADD_FAILURE() << sql << ": not one non-NULL value";
            return {};
        }
        return *values[0];
    }

    std::uint32_t oid_of_type(const std::string& qualified) {
        return static_cast<std::uint32_t>(std::stoul(single(client(), "SELECT '" + qualified + "'::regtype::oid")));
    }

    // Members are destroyed in reverse: every connection before the runtime.
    ConnectRuntime rt_;
    std::optional<ClusterEnv> env_;
    std::optional<Opened> main_;
    std::string schema_;
};

// The server's side of the extended protocol, for the fake server.
namespace be {

inline std::string parameter_description(std::initializer_list<std::uint32_t> oids) {
    std::string body;
    put_i16(body, static_cast<std::int16_t>(oids.size()));
    for (const auto oid : oids) put_i32(body, static_cast<std::int32_t>(oid));
    return message('t', body);
}

inline std::string no_data() { return message('n', {}); }

struct FieldSpec {
    std::string_view name;
    std::uint32_t type_oid;
};

inline std::string row_description_typed(std::initializer_list<FieldSpec> fields) {
    std::string body;
    put_i16(body, static_cast<std::int16_t>(fields.size()));
    for (const auto& field : fields) {
        put_cstr(body, field.name);
        put_i32(body, 0);
        put_i16(body, 0);
        put_i32(body, static_cast<std::int32_t>(field.type_oid));
        put_i16(body, -1);
        put_i32(body, -1);
        put_i16(body, 1);
    }
    return message('T', body);
}

inline std::string oid_bytes(std::uint32_t oid) {
    std::string out;
    put_i32(out, static_cast<std::int32_t>(oid));
    return out;
}

}  // namespace be

// Reads the frontend messages of one request, up to its Sync, and returns
// their type bytes.
inline std::string read_request(FakeServer& server) {
    std::string tags;
    for (;;) {
        const char tag = server.read_message().first;
        tags += tag;
        if (tag == 'S' || tag == '\0') return tags;
    }
}

}  // namespace zun::test
