#pragma once
// Shared by the tests of the pooled operations and the query batch: a pool
// of a few connections to the test server, a schema of the test's own that
// is dropped with everything in it, and readers for outcomes.

#include "support/cluster_env.hpp"
#include "support/connect_runtime.hpp"

#include "core/pool/connection_factory.hpp"
#include "core/outcomes/driver_error.hpp"
#include "core/values/param_value.hpp"
#include "core/pool/pool.hpp"
#include "core/pool/pre_recycle.hpp"
#include "core/operations/query.hpp"
#include "core/outcomes/query_outcome.hpp"
#include "core/runtime/runtime.hpp"
#include "core/statements/stmt_gate.hpp"
#include "wire/config/config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zun::test {

using core::ParamValue;
using core::QueryOutcome;

inline constexpr auto kOperationWatchdog = std::chrono::seconds(60);

template <class... V>
std::vector<ParamValue> params(V&&... values) {
    std::vector<ParamValue> list;
    list.reserve(sizeof...(V));
    (list.emplace_back(std::forward<V>(values)), ...);
    return list;
}

inline ParamValue text(std::string value) { return ParamValue::Text{std::move(value)}; }
inline ParamValue int8(std::int64_t value) { return ParamValue::Int{value}; }

// Each field's bytes as received (text columns read as their text), NULL as
// nullopt.
using RawRows = std::vector<std::vector<std::optional<std::string>>>;

template <class Rows>  // std::vector<wire::Row> or wire::RowSet
RawRows raw_rows(const Rows& rows) {
    RawRows out;
    for (auto&& row : rows) {
        std::vector<std::optional<std::string>> fields;
        for (std::size_t i = 0; i < row.len(); ++i) {
            const auto field = row.raw_field(i);
            fields.push_back(field ? std::optional<std::string>(std::string(*field)) : std::nullopt);
        }
        out.push_back(std::move(fields));
    }
    return out;
}

inline std::string describe(const QueryOutcome& outcome) {
    if (const auto* error = outcome.get_if<QueryOutcome::Error>()) return "error: " + error->error.message;
    return "outcome of kind " + std::to_string(static_cast<int>(outcome.kind()));
}

// The rows of a WireRows outcome; a failure of the test for anything else.
inline std::optional<RawRows> rows_of(const QueryOutcome& outcome) {
    const auto* rows = outcome.get_if<QueryOutcome::WireRows>();
    if (!rows) {
        ADD_FAILURE() << "expected rows, got " << describe(outcome);
        return std::nullopt;
    }
    return raw_rows(rows->rows);
}

inline std::optional<std::uint64_t> count_of(const QueryOutcome& outcome) {
    const auto* count = outcome.get_if<QueryOutcome::RowsAffected>();
    if (!count) {
        ADD_FAILURE() << "expected a count, got " << describe(outcome);
        return std::nullopt;
    }
    return count->count;
}

inline const core::DriverError* error_of(const QueryOutcome& outcome) {
    const auto* error = outcome.get_if<QueryOutcome::Error>();
    if (!error) {
        ADD_FAILURE() << "expected an error, got " << describe(outcome);
        return nullptr;
    }
    return &error->error;
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = cluster_env();
        if (!env_) ZUN_NO_CLUSTER();
        pool_ = make_pool(3);
        static std::atomic<int> serial{0};
        schema_ = "h22_" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
        exec("CREATE SCHEMA " + schema_);
    }

    void TearDown() override {
        if (pool_ && !schema_.empty()) exec("DROP SCHEMA " + schema_ + " CASCADE");
    }

    wire::Config config() const {
        wire::Config config;
        config.add_host(env_->host);
        config.port.push_back(env_->port);
        config.dbname = env_->db;
        config.user = env_->user_trust;
        config.ssl_mode = wire::SslMode::Disable;
        return config;
    }

    core::Pool make_pool(std::size_t max_size) const {
        core::PoolSettings settings;
        settings.max_size = max_size;
        settings.wait_timeout = std::chrono::seconds(30);
        auto pool = core::Pool::create(config(), std::make_shared<core::PlainConnector>(plain_connector()), settings,
                                       {core::return_state_hook()});
        if (!pool) {
            ADD_FAILURE() << "pool: " << pool.error();
            std::abort();
        }
        return std::move(*pool);
    }

    // Runs the operation as a blocking method does: on this thread.
    static QueryOutcome run(boost::asio::awaitable<QueryOutcome> op) {
        return core::shared_runtime().block_on(std::move(op));
    }

    // Starts the operation as an awaitable method does: a task on a worker.
    static std::future<QueryOutcome> spawn(boost::asio::awaitable<QueryOutcome> op) {
        return boost::asio::co_spawn(core::shared_runtime().executor(), std::move(op), boost::asio::use_future);
    }

    static std::optional<QueryOutcome> wait(std::future<QueryOutcome>& future) {
        if (future.wait_for(kOperationWatchdog) != std::future_status::ready) {
            ADD_FAILURE() << "watchdog: the operation did not complete";
            return std::nullopt;
        }
        return future.get();
    }

    void exec(const std::string& sql) {
        QueryOutcome outcome = run(core::execute_unprepared(*pool_, sql, {}));
        ASSERT_FALSE(outcome.is_error()) << sql << ": " << describe(outcome);
    }

    // `name` qualified with the test's schema.
    std::string q(std::string_view name) const { return schema_ + "." + std::string(name); }

    // The first column of the first row as text, through the one-shot path,
    // which neither counts nor caches anything.
    std::optional<std::string> scalar(const core::Pool& pool, const std::string& sql,
                                      std::vector<ParamValue> values = {}) {
        QueryOutcome outcome = run(core::query_unprepared(pool, sql, std::move(values)));
        auto rows = rows_of(outcome);
        if (!rows || rows->empty() || (*rows)[0].empty()) {
            ADD_FAILURE() << sql << ": no value";
            return std::nullopt;
        }
        return (*rows)[0][0];
    }

    std::optional<ClusterEnv> env_;
    std::optional<core::Pool> pool_;
    std::string schema_;
};

}  // namespace zun::test
