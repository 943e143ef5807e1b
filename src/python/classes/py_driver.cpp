#include "python/classes/py_driver.hpp"

#include "common/quote.hpp"
#include "core/pool/connection_factory.hpp"
#include "core/credentials/credential_connector.hpp"
#include "core/credentials/credential_refresher.hpp"
#include "core/credentials/credential_schedule.hpp"
#include "core/pool/pre_recycle.hpp"
#include "core/pool/settle_failed_checkout.hpp"
#include "core/operations/interrupt_arm.hpp"
#include "core/operations/query.hpp"
#include "core/outcomes/query_outcome.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/seconds_limit.hpp"
#include "python/capi/arg_convert.hpp"
#include "python/credentials/credential_guard.hpp"
#include "python/credentials/credential_provider.hpp"
#include "python/classes/driver_async.hpp"
#include "python/classes/driver_copy.hpp"
#include "python/classes/driver_pinning.hpp"
#include "python/conversions/carried_exception.hpp"
#include "python/conversions/errors_to_py.hpp"
#include "python/conversions/marshal.hpp"
#include "python/capi/method_trampoline.hpp"
#include "python/conversions/py_to_param.hpp"
#include "python/blocking/completed_call.hpp"
#include "python/blocking/run_blocking.hpp"
#include "wire/config/conn_settings.hpp"
#include "wire/config/settings_to_options.hpp"
#include "wire/connect/root_cert_store.hpp"
#include "wire/connect/tls_connector.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zun::py {

namespace {

constexpr Signature<24> kConnect{
    "PgDriver.connect",
    {"host", "port", "dbname", "user", "password", "pool_size", "sslmode", "ca_cert_path",
     "prepared_statements", "prepare_threshold", "prepared_max", "server_settings", "application_name",
     "client_cert_path", "client_key_path", "connect_timeout", "keepalives", "keepalives_idle",
     "pool_min_size", "pool_wait_timeout", "pool_max_lifetime", "pool_max_idle", "credential_provider",
     "credential_ttl"},
    24,
    5,
};
constexpr Signature<2> kQuery{"PgDriver.query", {"sql", "params"}};
constexpr Signature<2> kExecute{"PgDriver.execute", {"sql", "params"}};
constexpr Signature<1> kQueryMany{"PgDriver.query_many", {"queries"}};
constexpr Signature<3> kFetchDicts{"PgDriver.fetch_dicts", {"sql", "params", "attnames"}};
constexpr Signature<5> kFetchModels{"PgDriver.fetch_models",
                                    {"sql", "params", "attnames", "model_cls", "db_alias"}};
constexpr Signature<1> kCopyIn{"PgDriver.copy_in", {"sql"}};
constexpr Signature<2> kQuerySync{"PgDriver.query_sync", {"sql", "params"}};
constexpr Signature<2> kExecuteSync{"PgDriver.execute_sync", {"sql", "params"}};
constexpr Signature<3> kFetchDictsSync{"PgDriver.fetch_dicts_sync", {"sql", "params", "attnames"}};
constexpr Signature<5> kFetchModelsSync{"PgDriver.fetch_models_sync",
                                        {"sql", "params", "attnames", "model_cls", "db_alias"}};
constexpr Signature<1> kCopyInSync{"PgDriver.copy_in_sync", {"sql"}};
constexpr Signature<1> kCopyOutSync{"PgDriver.copy_out_sync", {"sql"}};
constexpr Signature<1> kBatchExecuteSync{"PgDriver.batch_execute_sync", {"sql"}};

constexpr std::uint64_t kDefaultPrepareThreshold = 5;
constexpr std::uint64_t kDefaultPreparedMax = 100;

// close_sync waits for the pool to empty, within limits, so that a caller
// that goes on to drop the database finds the sessions gone. What was given
// up and is still there at the limit is ended then; the driver's drop ends
// whatever is left after the same limit.
constexpr std::chrono::seconds kCloseWaitLimit{5};
constexpr std::chrono::milliseconds kClosePollInterval{10};
constexpr std::chrono::milliseconds kCloseSettleDelay{100};
// How long close_sync waits for the tasks it ended at its limit to be over.
constexpr std::chrono::seconds kEndedTaskLimit{1};

// ---- argument conversion ----------------------------------------------------

// Converts a given argument into `out`; one not given keeps the default
// already in `out`. A refusal gets the note naming the argument.
template <class T, class Convert>
bool convert_arg(PyObject* obj, const char* name, T& out, Convert&& convert) {
    if (obj == nullptr) return true;
    auto value = convert(obj);
    if (!value) {
        add_processing_note(name);
        return false;
    }
    out = static_cast<T>(std::move(*value));
    return true;
}

// As convert_arg, for arguments where None means "not given".
template <class T, class Convert>
bool convert_optional_arg(PyObject* obj, const char* name, std::optional<T>& out, Convert&& convert) {
    if (obj == nullptr || obj == Py_None) return true;
    auto value = convert(obj);
    if (!value) {
        add_processing_note(name);
        return false;
    }
    out.emplace(std::move(*value));
    return true;
}

auto bounded(long min, long max) {
    return [min, max](PyObject* obj) { return bounded_long_arg(obj, min, max); };
}

struct ConnectArgs {
    std::string host;
    std::uint16_t port = 0;
    std::string dbname;
    std::string user;
    std::string password;
    std::uint64_t pool_size = core::kDefaultPoolSize;
    std::string sslmode = "prefer";
    std::optional<std::string> ca_cert_path;
    bool prepared_statements = true;
    std::uint32_t prepare_threshold = kDefaultPrepareThreshold;
    std::uint64_t prepared_max = kDefaultPreparedMax;
    std::optional<std::unordered_map<std::string, std::string>> server_settings;
    std::optional<std::string> application_name;
    std::optional<std::string> client_cert_path;
    std::optional<std::string> client_key_path;
    std::optional<double> connect_timeout;
    std::optional<bool> keepalives;
    std::optional<double> keepalives_idle;
    std::optional<std::uint64_t> pool_min_size;
    std::optional<double> pool_wait_timeout;
    std::optional<double> pool_max_lifetime;
    std::optional<double> pool_max_idle;
    PyObject* credential_provider = nullptr;  // borrowed; nullptr when None or not given
    std::optional<double> credential_ttl;
};

// Any object will do: whether it can be called shows at its first call.
bool take_provider(PyObject* obj, PyObject*& out) {
    if (obj != nullptr && obj != Py_None) out = obj;
    return true;
}

bool convert_connect_args(const Args<24>& a, ConnectArgs& out) {
    return convert_arg(a[0], "host", out.host, text_arg) &&
           convert_arg(a[1], "port", out.port, bounded(0, 65535)) &&
           convert_arg(a[2], "dbname", out.dbname, text_arg) &&
           convert_arg(a[3], "user", out.user, text_arg) &&
           convert_arg(a[4], "password", out.password, text_arg) &&
           convert_arg(a[5], "pool_size", out.pool_size, u64_arg) &&
           convert_arg(a[6], "sslmode", out.sslmode, text_arg) &&
           convert_optional_arg(a[7], "ca_cert_path", out.ca_cert_path, text_arg) &&
           convert_arg(a[8], "prepared_statements", out.prepared_statements, bool_arg) &&
           convert_arg(a[9], "prepare_threshold", out.prepare_threshold, bounded(0, 4294967295L)) &&
           convert_arg(a[10], "prepared_max", out.prepared_max, u64_arg) &&
           convert_optional_arg(a[11], "server_settings", out.server_settings, str_dict_arg) &&
           convert_optional_arg(a[12], "application_name", out.application_name, text_arg) &&
           convert_optional_arg(a[13], "client_cert_path", out.client_cert_path, text_arg) &&
           convert_optional_arg(a[14], "client_key_path", out.client_key_path, text_arg) &&
           convert_optional_arg(a[15], "connect_timeout", out.connect_timeout, float_arg) &&
           convert_optional_arg(a[16], "keepalives", out.keepalives, bool_arg) &&
           convert_optional_arg(a[17], "keepalives_idle", out.keepalives_idle, float_arg) &&
           convert_optional_arg(a[18], "pool_min_size", out.pool_min_size, u64_arg) &&
           convert_optional_arg(a[19], "pool_wait_timeout", out.pool_wait_timeout, float_arg) &&
           convert_optional_arg(a[20], "pool_max_lifetime", out.pool_max_lifetime, float_arg) &&
           convert_optional_arg(a[21], "pool_max_idle", out.pool_max_idle, float_arg) &&
           take_provider(a[22], out.credential_provider) &&
           convert_optional_arg(a[23], "credential_ttl", out.credential_ttl, float_arg);
}

// ---- connect ------------------------------------------------------------------

struct SslChoice {
    wire::SslMode mode;
    wire::TlsVerify verify;
};

std::optional<SslChoice> parse_sslmode(std::string_view text) {
    if (text == "disable") return SslChoice{wire::SslMode::Disable, wire::TlsVerify::None};
    if (text == "allow" || text == "prefer") return SslChoice{wire::SslMode::Prefer, wire::TlsVerify::None};
    if (text == "require") return SslChoice{wire::SslMode::Require, wire::TlsVerify::None};
    if (text == "verify-ca") return SslChoice{wire::SslMode::Require, wire::TlsVerify::CaOnly};
    if (text == "verify-full") return SslChoice{wire::SslMode::Require, wire::TlsVerify::Full};
    return std::nullopt;
}

// The server splits the options text at blanks itself; settings_to_options
// escapes them, so a value such as `"$user", public` stays one value.
std::optional<std::string> options_text(
    const std::optional<std::unordered_map<std::string, std::string>>& settings) {
    if (!settings) return std::nullopt;
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    pairs.reserve(settings->size());
    for (const auto& [name, value] : *settings) pairs.emplace_back(name, value);
    return wire::settings_to_options(pairs);
}

// The first provider call, made with the interpreter lock released so that
// other threads run meanwhile (the provider takes the lock itself), and the
// credential state built from its answer; nullptr with ConnectionError set
// when it fails, or with the provider's own exception when an interrupt or
// an exit request ended it.
std::shared_ptr<core::CredentialState> first_credential(const ConnectArgs& args) {
    core::CredentialContext context{args.host, args.port, args.user, args.dbname};
    const std::chrono::nanoseconds ttl =
        args.credential_ttl ? core::credential_ttl_from_seconds(*args.credential_ttl) : core::kDefaultCredentialTtl;
    auto provider = std::make_shared<PyCredentialProvider>(args.credential_provider);
    auto clock = core::system_credential_clock();
    std::optional<Result<core::Credential, core::CredentialFailure>> fetched;
    core::SteadyTime returned_at;
    // No driver exists yet that could be closed during this call.
    core::ProviderCallGate open_gate;
    {
        GilRelease released;
        fetched.emplace(provider->call(context, open_gate));
        returned_at = clock->steady_now();
    }
    if (!*fetched) {
        const core::CredentialFailure& failure = fetched->error();
        if (failure.escaped) {
            raise_carried(*failure.escaped);
        } else {
            raise_text(PyExc_ConnectionError, "django_zun credential_provider failed: " + failure.text);
        }
        return nullptr;
    }
    return core::CredentialState::create(std::move(context), ttl, std::move(provider), std::move(*fetched).value(),
                                         returned_at, std::move(clock));
}

// The body of PgDriver.connect once its arguments are converted: the
// driver's state, or nullptr with the exception to raise. Opens no server
// connection and does not wait for the runtime.
std::unique_ptr<DriverState> connect_driver(const ConnectArgs& args) {
    const std::optional<SslChoice> ssl = parse_sslmode(args.sslmode);
    if (!ssl) {
        raise_text(PyExc_ValueError,
                   "unknown sslmode: " + debug_quote(args.sslmode) +
                       " (expected one of disable, allow, prefer, require, verify-ca, verify-full)");
        return nullptr;
    }

    const core::PoolSettings pool_settings = core::driver_pool_settings(
        args.pool_size, args.pool_wait_timeout, args.connect_timeout, args.credential_provider != nullptr);
    if (pool_settings.max_size == 0 && !pool_settings.wait_timeout) {
        // Every checkout of such a pool would wait for ever, and a blocking
        // call cannot be interrupted: refuse it while it is still an argument.
        raise_text(PyExc_ValueError, core::Pool::kNeverAvailable);
        return nullptr;
    }

    wire::TlsConnectorOptions tls_options;
    tls_options.verify = ssl->verify;
    tls_options.ca_cert_path = args.ca_cert_path;
    // As in PostgreSQL's own client library: under prefer and require, a
    // root CA file that exists makes the connection verify the server's
    // chain against it rather than ignore it; one that does not exist is
    // not an error, since those modes verify nothing without it.
    if ((args.sslmode == "prefer" || args.sslmode == "require") && args.ca_cert_path) {
        if (wire::ca_file_absent(*args.ca_cert_path)) {
            tls_options.ca_cert_path.reset();
        } else {
            tls_options.verify = wire::TlsVerify::CaOnly;
        }
    }
    tls_options.client_cert_path = args.client_cert_path;
    tls_options.client_key_path = args.client_key_path;
    auto tls = wire::build_tls_connector(tls_options);
    if (!tls) {
        raise_text(PyExc_RuntimeError, "TLS config error: " + tls.error());
        return nullptr;
    }

    std::shared_ptr<core::CredentialState> credential;
    if (args.credential_provider != nullptr) {
        if (ssl->mode != wire::SslMode::Require) {
            raise_text(PyExc_ValueError,
                       "credential_provider requires sslmode 'require', 'verify-ca' or 'verify-full' (got " +
                           debug_quote(args.sslmode) +
                           "): a short-lived credential is sent as a cleartext password and must not cross an "
                           "unencrypted connection. 'verify-full' is recommended.");
            return nullptr;
        }
        if (args.credential_ttl && (!std::isfinite(*args.credential_ttl) || !(*args.credential_ttl > 0.0))) {
            raise_text(PyExc_ValueError, "credential_ttl must be a finite number > 0");
            return nullptr;
        }
        credential = first_credential(args);
        if (!credential) return nullptr;
    }

    wire::ConnSettings settings;
    settings.user = args.user;
    settings.password = args.password;
    settings.dbname = args.dbname;
    settings.options = options_text(args.server_settings);
    settings.application_name = args.application_name;
    settings.host = args.host;
    settings.port = args.port;
    settings.connect_timeout = core::seconds_limit(args.connect_timeout);
    settings.keepalives = args.keepalives;
    settings.keepalives_idle = core::seconds_limit(args.keepalives_idle);
    settings.ssl_mode = ssl->mode;
    auto config = wire::build_pg_config(settings);
    if (!config) {
        raise_text(PyExc_RuntimeError, "Failed to create pool: Bad PG config: " + config.error().to_string());
        return nullptr;
    }

    std::shared_ptr<core::ConnectionFactory> factory;
    if (credential) {
        factory = std::make_shared<core::CredentialConnector>(*tls, credential);
    } else {
        factory = std::make_shared<core::PlainConnector>(*tls);
    }
    auto pool = core::Pool::create(std::move(config).value(), std::move(factory), pool_settings,
                                   core::pre_recycle_hooks(args.pool_max_lifetime, args.pool_max_idle));
    if (!pool) {
        raise_text(PyExc_RuntimeError, "Failed to create pool: " + pool.error());
        return nullptr;
    }

    const std::uint64_t warm = core::warm_up_count(args.pool_min_size, args.pool_size);
    if (warm > 0) {
        // The first use in a process builds the runtime and starts its
        // threads: not while holding the interpreter lock.
        core::Runtime* runtime = nullptr;
        {
            GilRelease released;
            runtime = &core::shared_runtime();
        }
        core::spawn_warm_pool(*runtime, *pool, static_cast<std::size_t>(warm));
    }
    if (credential) {
        GilRelease released;
        core::spawn_credential_refresher(credential);
    }

    auto state = std::make_unique<DriverState>(DriverState{
        std::move(pool).value(),
        std::make_shared<core::StmtGate>(args.prepare_threshold),
        args.prepared_max,
        std::move(tls).value(),
        args.prepared_statements,
        core::current_pid(),
        std::move(credential),
    });
    return state;
}

PyObject* connect(PyObject* /*static*/, const Args<24>& args) {
    ConnectArgs converted;
    if (!convert_connect_args(args, converted)) return nullptr;
    // Before any runtime thread can let go of a reference: only those of a
    // driver's tasks are ever queued.
    if (!stop_own_releases_at_exit()) return nullptr;
    std::unique_ptr<DriverState> state = connect_driver(converted);
    if (!state) return nullptr;
    PyTypeObject* type = driver_type_object();
    if (type == nullptr) return nullptr;
    return make_instance(type, DriverRecord(std::move(state))).release();
}

// ---- shared steps of the methods ----------------------------------------------

DriverState& state_of(PyObject* self) { return *instance_of<DriverRecord>(self)->record.state; }
HoldFlag& hold_of(PyObject* self) { return instance_of<DriverRecord>(self)->hold; }

bool check_process(const DriverState& state) {
    const std::uint32_t current = core::current_pid();
    if (current == state.creator_pid) return true;
    PyErr_Format(PyExc_ConnectionError,
                 "django_zun pool inherited across fork (built in pid=%lu, used in pid=%lu); rebuild the driver "
                 "in the child process",
                 static_cast<unsigned long>(state.creator_pid), static_cast<unsigned long>(current));
    return false;
}

// What a query-shaped operation takes from the driver, cloned under the lock.
struct QueryHandles {
    core::Pool pool;
    std::shared_ptr<core::StmtGate> gate;
    std::uint64_t prepared_max;
    bool prepared_statements;

    explicit QueryHandles(const DriverState& state)
        : pool(state.pool),
          gate(state.gate),
          prepared_max(state.prepared_max),
          prepared_statements(state.prepared_statements) {}
};

// ---- close_sync -------------------------------------------------------------

// The wait of close_sync, on a pool already closed: for its connections and
// the CancelRequests still on their way to go, within kCloseWaitLimit; then
// the connections of operations nobody waits for (a cancelled awaitable on a
// server that never answers) and the CancelRequests are ended, and their
// tasks waited for (kEndedTaskLimit), so that no socket is left.
boost::asio::awaitable<void> wait_for_closed_pool(core::Pool pool) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto pause = [&timer](std::chrono::milliseconds delay) {
        timer.expires_after(delay);
        return timer.async_wait(boost::asio::use_awaitable);
    };
    const auto deadline = std::chrono::steady_clock::now() + kCloseWaitLimit;
    while ((pool.status().size != 0 || pool.cancelling()) && std::chrono::steady_clock::now() < deadline)
        co_await pause(kClosePollInterval);
    const std::vector<core::TaskHandle> ended = pool.end_given_up();
    const auto ended_by = std::chrono::steady_clock::now() + kEndedTaskLimit;
    const auto running = [&ended] {
        return std::any_of(ended.begin(), ended.end(),
                           [](const core::TaskHandle& task) { return !task.is_finished(); });
    };
    while (running() && std::chrono::steady_clock::now() < ended_by) co_await pause(kClosePollInterval);
    // Dropped connections have their I/O tasks stopped, which closes their
    // sockets on a worker shortly after: give that time to happen.
    co_await pause(kCloseSettleDelay);
}

PyObject* close_sync(PyObject* self) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    const DriverState& state = state_of(self);
    if (!check_process(state)) return nullptr;
    // No provider call starts once this returns: the gate is closed while
    // this holds the interpreter lock, which a provider call needs before it
    // passes the gate. One in flight on another thread is not waited for (it
    // may never return), and its answer is dropped.
    if (state.credential) state.credential->stop_refresher();
    // Closed before the wait, which a signal handler may end: the pool is
    // closed whatever happens to the wait for its connections to go, and
    // what was given up is ended all the same.
    state.pool.close();
    run_blocking(wait_for_closed_pool(state.pool), PendingSignals::leave_to_the_wait);
    (void)state.pool.end_given_up();
    return hand_over(Py_NewRef(Py_None), "the driver's pool was closed");
}

// ---- blocking statements ------------------------------------------------------

// query_sync's operation; fetch_dicts_sync and fetch_models_sync run it too.
boost::asio::awaitable<core::QueryOutcome> run_query(QueryHandles handles, std::string sql,
                                                     std::vector<core::ParamValue> params) {
    if (handles.prepared_statements) {
        return core::query_prepared(std::move(handles.pool), std::move(handles.gate),
                                    static_cast<std::size_t>(handles.prepared_max), std::move(sql),
                                    std::move(params));
    }
    return core::query_unprepared(std::move(handles.pool), std::move(sql), std::move(params));
}

boost::asio::awaitable<core::QueryOutcome> run_execute(QueryHandles handles, std::string sql,
                                                       std::vector<core::ParamValue> params) {
    if (handles.prepared_statements) {
        return core::execute_prepared(std::move(handles.pool), std::move(handles.gate),
                                      static_cast<std::size_t>(handles.prepared_max), std::move(sql),
                                      std::move(params));
    }
    return core::execute_unprepared(std::move(handles.pool), std::move(sql), std::move(params));
}

boost::asio::awaitable<core::QueryOutcome> batch_execute_operation(core::Pool pool, std::string sql) {
    auto checkout = co_await pool.get();
    if (!checkout) co_return core::pool_error(std::move(checkout).error());
    core::InterruptArm armed(*checkout);
    auto done = co_await checkout->client().batch_execute(sql);
    if (done) co_return core::QueryOutcome::Nothing{};
    core::QueryOutcome failed =
        core::judge_connection(checkout->client(), core::client_error_outcome(std::move(done).error()));
    // A batch that opened a block and failed inside it leaves the block
    // aborted ('E'), which the server reports only with the ReadyForQuery
    // that follows the error: the checkout goes back once that is recorded.
    co_await core::settle_failed_checkout(*checkout);
    co_return failed;
}

// query_sync and execute_sync: the same steps around their operation.
template <auto Operation>
PyObject* statement_sync(PyObject* self, const Args<2>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    std::string sql;
    std::vector<PyRef> items;
    if (!convert_arg(args[0], "sql", sql, text_arg) || !convert_arg(args[1], "params", items, sequence_arg))
        return nullptr;
    const DriverState& state = state_of(self);
    if (!ensure_usable(state)) return nullptr;
    auto params = collect_params(items);
    if (!params) return nullptr;
    core::QueryOutcome outcome = run_blocking(Operation(QueryHandles(state), std::move(sql), std::move(*params)));
    return hand_over(result_into_py(std::move(outcome)).release(), kStatementRan);
}

boost::asio::awaitable<core::QueryOutcome> fetch_dicts_operation(QueryHandles handles, std::string sql,
                                                                 std::vector<core::ParamValue> params,
                                                                 std::vector<std::string> names) {
    core::QueryOutcome outcome = co_await run_query(std::move(handles), std::move(sql), std::move(params));
    auto* rows = outcome.get_if<core::QueryOutcome::WireRows>();
    if (rows == nullptr) co_return outcome;
    // Of the description a dict fetch needs only the column count: the rest
    // is released here, away from the interpreter lock.
    co_return core::QueryOutcome::DictRows{std::move(rows->rows), std::move(names), rows->columns.size()};
}

PyObject* fetch_dicts_sync(PyObject* self, const Args<3>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    std::string sql;
    std::vector<PyRef> items;
    std::vector<std::string> names;
    if (!convert_arg(args[0], "sql", sql, text_arg) || !convert_arg(args[1], "params", items, sequence_arg) ||
        !convert_arg(args[2], "attnames", names, text_sequence_arg))
        return nullptr;
    const DriverState& state = state_of(self);
    if (!ensure_usable(state)) return nullptr;
    auto params = collect_params(items);
    if (!params) return nullptr;
    core::QueryOutcome outcome =
        run_blocking(fetch_dicts_operation(QueryHandles(state), std::move(sql), std::move(*params), std::move(names)));
    return hand_over(result_into_py(std::move(outcome)).release(), kStatementRan);
}

PyObject* fetch_models_sync(PyObject* self, const Args<5>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    std::string sql;
    std::vector<PyRef> items;
    std::vector<std::string> names;
    std::string db_alias;
    if (!convert_arg(args[0], "sql", sql, text_arg) || !convert_arg(args[1], "params", items, sequence_arg) ||
        !convert_arg(args[2], "attnames", names, text_sequence_arg) ||
        !convert_arg(args[4], "db_alias", db_alias, text_arg))
        return nullptr;
    PyObject* model_cls = args[3];
    const DriverState& state = state_of(self);
    if (!ensure_usable(state)) return nullptr;
    auto params = collect_params(items);
    if (!params) return nullptr;
    core::QueryOutcome outcome = run_blocking(run_query(QueryHandles(state), std::move(sql), std::move(*params)));
    if (auto* rows = outcome.get_if<core::QueryOutcome::WireRows>()) {
        return hand_over(materialize_models(*rows, names, model_cls, db_alias).release(), kStatementRan);
    }
    return hand_over(result_into_py(std::move(outcome)).release(), kStatementRan);
}

PyObject* batch_execute_sync(PyObject* self, const Args<1>& args) {
    auto hold = hold_shared(hold_of(self));
    if (!hold) return nullptr;
    std::string sql;
    if (!convert_arg(args[0], "sql", sql, text_arg)) return nullptr;
    const DriverState& state = state_of(self);
    if (!ensure_usable(state)) return nullptr;
    core::QueryOutcome outcome = run_blocking(batch_execute_operation(state.pool, std::move(sql)));
    return hand_over(result_into_py(std::move(outcome)).release(), kStatementsRan);
}

// No process check: a forked child may still ask.
PyObject* credential_error(PyObject* self) { return credential_error_of(state_of(self).credential.get()).release(); }

constexpr auto kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"connect", as_cfunction(fastcall_trampoline<kConnect, connect>), kFastcall | METH_STATIC,
     "connect(host, port, dbname, user, password, pool_size=100, sslmode=\"prefer\", ca_cert_path=None, "
     "prepared_statements=True, prepare_threshold=5, prepared_max=100, server_settings=None, "
     "application_name=None, client_cert_path=None, client_key_path=None, connect_timeout=None, "
     "keepalives=None, keepalives_idle=None, pool_min_size=None, pool_wait_timeout=None, "
     "pool_max_lifetime=None, pool_max_idle=None, credential_provider=None, credential_ttl=None)\n--\n\n"
     "Build a pooled driver. No server connection is opened here: the pool's warm-up\n"
     "or the first operation opens them."},
    {"close_sync", as_cfunction(noargs_trampoline<close_sync>), METH_NOARGS,
     "close_sync($self)\n--\n\n"
     "Close the pool and wait, at most five seconds, until its connections are gone; then\n"
     "close those of operations nobody waits for, returning within about 6.1 seconds."},
    {"query", as_cfunction(fastcall_trampoline<kQuery, driver_query>), kFastcall,
     "query($self, sql, params)\n--\n\n"
     "Asynchronous query: returns a PgAwaitable that resolves to the rows as a list of\n"
     "tuples and the cursor description."},
    {"execute", as_cfunction(fastcall_trampoline<kExecute, driver_execute>), kFastcall,
     "execute($self, sql, params)\n--\n\n"
     "Asynchronous execute: returns a PgAwaitable that resolves to the number of rows affected."},
    {"query_many", as_cfunction(fastcall_trampoline<kQueryMany, driver_query_many>), kFastcall,
     "query_many($self, queries)\n--\n\n"
     "Run several queries with one pool checkout and one awaitable. Takes a list of\n"
     "(sql, params) tuples and resolves to a list of results, each a list of rows and\n"
     "each row a list of values, so a workload of five queries needs one awaitable\n"
     "instead of five."},
    {"fetch_dicts", as_cfunction(fastcall_trampoline<kFetchDicts, driver_fetch_dicts>), kFastcall,
     "fetch_dicts($self, sql, params, attnames)\n--\n\n"
     "Fused asynchronous fetch into a list of dictionaries keyed by ``attnames``. The\n"
     "query runs on the runtime with the GIL and the event loop free during the I/O,\n"
     "and the dictionaries are built in one pass: no intermediate row tuples, no\n"
     "dictionary rebuilt in Python."},
    {"fetch_models", as_cfunction(fastcall_trampoline<kFetchModels, driver_fetch_models>), kFastcall,
     "fetch_models($self, sql, params, attnames, model_cls, db_alias)\n--\n\n"
     "Asynchronous twin of ``fetch_models_sync``: real asynchronous I/O, with the\n"
     "instances built in one pass under the GIL; the awaitable carries the model spec\n"
     "that builds them."},
    {"copy_in", as_cfunction(fastcall_trampoline<kCopyIn, driver_copy_in>), kFastcall,
     "copy_in($self, sql)\n--\n\n"
     "Start a ``COPY ... FROM STDIN`` on a checkout of its own; the awaitable resolves\n"
     "to a PgCopyIn. The checkout is taken inside the runtime task, so a saturated\n"
     "pool never blocks the calling event loop."},
    {"server_version", as_cfunction(noargs_trampoline<driver_server_version>), METH_NOARGS,
     "server_version($self)\n--\n\nGet server version as integer (e.g., 160001 for 16.1)"},
    {"query_sync", as_cfunction(fastcall_trampoline<kQuerySync, statement_sync<run_query>>), kFastcall,
     "query_sync($self, sql, params)\n--\n\n"
     "Blocking query: returns the rows as a list of tuples and the cursor description."},
    {"execute_sync", as_cfunction(fastcall_trampoline<kExecuteSync, statement_sync<run_execute>>), kFastcall,
     "execute_sync($self, sql, params)\n--\n\nBlocking execute: returns the number of rows affected."},
    {"fetch_dicts_sync", as_cfunction(fastcall_trampoline<kFetchDictsSync, fetch_dicts_sync>), kFastcall,
     "fetch_dicts_sync($self, sql, params, attnames)\n--\n\n"
     "Fused blocking fetch into a list of dictionaries keyed by ``attnames``, built in\n"
     "one pass as by ``fetch_dicts``, for the synchronous ORM path."},
    {"fetch_models_sync", as_cfunction(fastcall_trampoline<kFetchModelsSync, fetch_models_sync>),
     kFastcall,
     "fetch_models_sync($self, sql, params, attnames, model_cls, db_alias)\n--\n\n"
     "Fused blocking fetch into ``model_cls`` instances, built in one pass (the model's\n"
     "``__new__``, its ``__dict__`` and a loaded ``_state``) without running\n"
     "``Model.from_db``, ``__init__`` or the pre- and post-init signals. Use it only\n"
     "when the query is safe for it: no select_related, annotations, deferred fields\n"
     "or signal listeners."},
    {"copy_in_sync", as_cfunction(fastcall_trampoline<kCopyInSync, driver_copy_in_sync>), kFastcall,
     "copy_in_sync($self, sql)\n--\n\n"
     "Blocking ``copy_in`` for the synchronous cursor path (releases the GIL)."},
    {"copy_out_sync", as_cfunction(fastcall_trampoline<kCopyOutSync, driver_copy_out_sync>), kFastcall,
     "copy_out_sync($self, sql)\n--\n\n"
     "Start a ``COPY ... TO STDOUT`` and return a streaming iterator over the raw\n"
     "chunks the server sends, one CopyData message per ``__next__``, so memory stays\n"
     "constant whatever the size of the COPY body. The connection goes back to the\n"
     "pool at the end of the data, on ``close()``, on leaving a ``with`` block or when\n"
     "the iterator is destroyed."},
    {"batch_execute_sync", as_cfunction(fastcall_trampoline<kBatchExecuteSync, batch_execute_sync>),
     kFastcall,
     "batch_execute_sync($self, sql)\n--\n\n"
     "Run parameterless SQL through the simple query protocol, for DDL that ships\n"
     "several statements separated by semicolons in one call, which the extended\n"
     "protocol refuses with SQLSTATE 42601."},
    {"begin", as_cfunction(noargs_trampoline<driver_begin>), METH_NOARGS,
     "begin($self)\n--\n\n"
     "Take a connection from the pool, send BEGIN and return the transaction object,\n"
     "which holds the connection until commit or rollback."},
    {"pin", as_cfunction(noargs_trampoline<driver_pin>), METH_NOARGS,
     "pin($self)\n--\n\n"
     "Pin a pool connection without BEGIN. The returned object offers the same query\n"
     "and execute methods, so the Python layer can route its autocommit statements\n"
     "through one backend (temporary tables, advisory locks and ``SET LOCAL`` see the\n"
     "same backend across calls). Release it with ``release_sync``, which sends no\n"
     "COMMIT or ROLLBACK when no block is open."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"credential_error", getter_trampoline<credential_error>, nullptr,
     "Text of the last failed credential refresh, or None when the last refresh\n"
     "succeeded or the driver has no credential_provider. For health checks: a failed\n"
     "refresh keeps the current credential in use.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<DriverRecord>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec spec = {
    "builtins.PgDriver",
    static_cast<int>(sizeof(DriverObject)),
    0,
    kClassFlags,
    slots,
};

PyTypeObject* driver_type = nullptr;

}  // namespace

PyTypeObject* driver_type_object() { return class_object(driver_type, spec); }

DriverRecord::~DriverRecord() {
    if (!state) return;
    if (state->creator_pid != core::current_pid()) {
        // A forked child: see the record's comment. Leaked on purpose.
        (void)state.release();
        return;
    }
    // Every user of the driver (an awaitable until it settles, a
    // transaction, a COPY, a blocking call) holds it, so what is left now
    // is what nobody waits for. As close_sync: no provider call begins from
    // here on and every wait for the one in flight ends.
    if (state->credential) state->credential->stop_refresher();
    // Nothing may open a connection for a driver that is gone: the warm-up
    // and the checkouts still waiting for a connection would otherwise keep
    // their attempts, and the pool, alive for as long as a silent server
    // holds them. Closing never waits.
    state->pool.close();
    // The connections still in use now serve operations nobody waits for:
    // they get close_sync's limit to come back, then they are ended.
    try {
        state->pool.end_all_after(kCloseWaitLimit);
    } catch (const std::exception&) {
        // No runtime or no memory for the timer: they end with their server.
    }
}

bool ensure_usable(const DriverState& state) {
    return check_process(state) && renew_expired_credential(state.credential.get());
}

bool ensure_usable_for_task(const DriverState& state) {
    return check_process(state) && refuse_provider_reentry(state.credential.get());
}

}  // namespace zun::py
