/*
 * Opens one server connection by trying each configured target in turn. check_host_lists checks
 * the host, hostaddr and port lists and yields the number of targets. connect walks their indices,
 * in a shuffled order under random load balancing, and hands each target to connect_host, which
 * resolves TCP names to addresses and tries each address through connect_once. connect_once runs
 * establish, raced against connect_timeout when one is set. establish opens the socket, runs
 * start-up, checks the server's read-only state when asked to, and builds the Client and
 * Connection. Each loop returns the first success and otherwise the last error.
 */
#include "wire/connect/connect.hpp"

#include "wire/connect/connect_socket.hpp"
#include "wire/protocol/frontend_message.hpp"
#include "wire/channel/simple_query.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace zun::wire {

namespace asio = boost::asio;

namespace {

// Used for every target when config.port is empty.
constexpr std::uint16_t kDefaultPort = 5432;

// Seeded once per thread by the system; shuffles need no lock.
std::mt19937_64& thread_random() {
    // thread_local gives each thread its own engine, seeded from a single random_device draw on
    // that thread's first call.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

template <class T>
void shuffle(std::vector<T>& items) {
    std::shuffle(items.begin(), items.end(), thread_random());
}

// Example: three hosts and no hostaddrs give count 3; two hosts and three hostaddrs fail; three
// targets with two ports fail with "invalid number of ports". count is written before the port
// check, so it is set even when that check fails.
WireResult<void> check_host_lists(const Config& config, std::size_t& count) {
    const std::size_t hosts = config.host.size();
    const std::size_t addrs = config.hostaddr.size();
    if (hosts == 0 && addrs == 0) {
        return Error::config(make_message_error("both host and hostaddr are missing"));
    }
    if (hosts != 0 && addrs != 0 && hosts != addrs) {
        return Error::config(make_message_error(
            fmt::format("number of hosts ({}) is different from number of hostaddrs ({})", hosts, addrs)));
    }
    // When one list is empty, the other gives the count; when both are set, they are equal here.
    count = std::max(hosts, addrs);
    // An empty or one-entry port list is accepted for any number of targets; connect then applies
    // that port, or 5432, to each target.
    if (config.port.size() > 1 && config.port.size() != count) {
        return Error::config(make_message_error("invalid number of ports"));
    }
    return {};
}

using Addresses = std::vector<asio::ip::address>;

// getaddrinfo, on the thread it is called on. The name holds no NUL byte.
Result<Addresses, IoError> resolve_now(const std::string& name, std::uint16_t port) {
    addrinfo hints{};
    // AF_UNSPEC returns IPv4 and IPv6 results together; SOCK_STREAM keeps one entry per address
    // rather than one per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means the reason is in errno; every other code is turned into text by
        // gai_strerror.
        if (rc == EAI_SYSTEM) return IoError::from_errno(errno);
        return IoError(IoErrorCategory::Other,
                       std::string("failed to lookup address information: ") + ::gai_strerror(rc));
    }
    // From here on, the list is freed on every path out, including when emplace_back throws.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    Addresses addresses;
    // Entries of any other family are skipped, so the result can be empty even when getaddrinfo
    // succeeds; connect_host reports that case.
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
            addresses.emplace_back(asio::ip::address_v4(bytes));
        } else if (entry->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
            // The scope id is kept so that a link-local IPv6 address keeps the interface it was
            // found on.
            addresses.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
        }
    }
    return addresses;
}

// Wrapped in optional only because co_spawn wants a default-constructible
// result. Takes its own copy of the name: it runs on another thread.
asio::awaitable<std::optional<Result<Addresses, IoError>>> resolve_on_pool(std::string name, std::uint16_t port) {
    co_return resolve_now(name, port);
}

// A literal address is used as it is; a name is resolved on the blocking
// executor while this coroutine waits, so no runtime worker blocks.
asio::awaitable<Result<Addresses, IoError>> resolve(const std::string& text, std::uint16_t port,
                                                    const asio::any_io_executor& blocking) {
    // Both the literal parser and the resolver read a C string: past a NUL
    // they would see only its front, "127.0.0.1" for "127.0.0.1\0.db.example.com",
    // and connect to a host nobody named.
    if (text.find('\0') != std::string::npos) {
        co_return IoError::invalid_input("host name contains an unexpected NUL byte");
    }
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(text, ec);
    if (!ec) co_return Addresses{literal};
    // The lookup runs on the blocking executor, and this coroutine resumes on its own executor
    // once it completes. The optional is always engaged, because resolve_on_pool always co_returns
    // a value.
    auto resolved = co_await asio::co_spawn(blocking, resolve_on_pool(text, port), asio::use_awaitable);
    co_return std::move(*resolved);
}

}  // namespace

// Tries the targets one at a time in the order built below and returns the first connection that
// fully starts.
asio::awaitable<WireResult<NewConnection>> connect(Config config, TlsConnector tls, asio::any_io_executor blocking) {
    std::size_t count = 0;
    if (auto checked = check_host_lists(config, count); !checked) co_return std::move(checked).error();

    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    // Only the index order is shuffled, so each host keeps its own hostaddr and port. Example: the
    // order {2, 0, 1} tries host[2] with port[2] first.
    if (config.load_balance_hosts == LoadBalanceHosts::Random) shuffle(order);

    std::optional<Error> last;
    for (const std::size_t i : order) {
        // Example: with ports {6432} and three hosts, each host uses 6432. With no ports, each
        // uses 5432.
        const std::uint16_t port = i < config.port.size() ? config.port[i]
                                   : !config.port.empty() ? config.port.front()
                                                          : kDefaultPort;
        std::optional<std::string> hostname;
        // A TCP host entry supplies the TLS name even when hostaddr gives the address to dial.
        // With only hostaddr, or with a Unix-socket host, there is no name.
        if (i < config.host.size() && config.host[i].is_tcp()) hostname = config.host[i].text;
        // hostaddr takes precedence for where to connect. When hostaddr is empty, the count came
        // from host, so config.host[i] exists.
        Host target = i < config.hostaddr.size() ? Host::tcp(config.hostaddr[i].to_string()) : config.host[i];

        auto connected = co_await connect_host(std::move(target), std::move(hostname), port, tls, config, blocking);
        if (connected) co_return std::move(connected);
        last.emplace(std::move(connected).error());
    }
    // last is engaged here, because check_host_lists guarantees at least one index and each failed
    // attempt sets last.
    co_return std::move(*last);
}

// A Unix-socket target is a directory, so it gets exactly one attempt with no resolution; the port
// only names the socket file.
asio::awaitable<WireResult<NewConnection>> connect_host(Host target, std::optional<std::string> hostname,
                                                        std::uint16_t port, TlsConnector tls, const Config& config,
                                                        asio::any_io_executor blocking) {
    if (target.is_unix()) {
        co_return co_await connect_once(ServerAddr::unix_socket(std::move(target.text)), std::move(hostname), port,
                                        std::move(tls), config);
    }

    // A failed lookup fails the whole target before any address is tried, and the error is
    // reported with kind Connect.
    auto resolved = co_await resolve(target.text, port, blocking);
    if (!resolved) co_return Error::connect(std::move(resolved).error());
    Addresses addresses = std::move(resolved).value();
    if (addresses.empty()) {
        co_return Error::connect(IoError::invalid_input("could not resolve any addresses"));
    }
    // Under random load balancing, the addresses of one name are shuffled too, on top of the host
    // order.
    if (config.load_balance_hosts == LoadBalanceHosts::Random) shuffle(addresses);

    std::optional<Error> last;
    for (const auto& address : addresses) {
        // hostname and tls are copied on each attempt, because later addresses need them again.
        auto connected = co_await connect_once(ServerAddr::tcp(address), hostname, port, tls, config);
        if (connected) co_return std::move(connected);
        last.emplace(std::move(connected).error());
    }
    // last is engaged, because addresses is non-empty and each failure sets it.
    co_return std::move(*last);
}

namespace {

// Performs the steps in a fixed order: socket, start-up, the optional session check, then
// finish_session. Any failure stops the attempt, and the socket is closed as its owner is dropped.
asio::awaitable<WireResult<NewConnection>> establish(ServerAddr addr, std::optional<std::string> hostname,
                                                     std::uint16_t port, TlsConnector tls, const Config& config) {
    std::optional<KeepaliveSettings> keepalive;
    // The same optional is applied to the socket and stored in the socket settings, so a later
    // connection to this server uses identical keepalives.
    if (config.keepalives) keepalive = config.keepalive;

    auto socket = co_await connect_socket(addr, port, config.connect_timeout, config.tcp_user_timeout, keepalive);
    if (!socket) co_return std::move(socket).error();

    // The name is not checked here: a missing or invalid one fails only if
    // a TLS handshake is attempted.
    const bool has_hostname = hostname.has_value();
    // host_name is also empty when a name was given as empty, so has_hostname carries whether a
    // name exists at all.
    TlsTarget target{std::move(tls), hostname.value_or(std::string())};
    auto session = co_await start_session(std::move(socket).value(), std::move(target), has_hostname, config);
    if (!session) co_return std::move(session).error();

    // Any needs no query, which saves a round trip; only ReadWrite and ReadOnly send SHOW.
    if (config.target_session_attrs != TargetSessionAttrs::Any) {
        if (auto checked = co_await check_target_session_attrs(*session, config); !checked) {
            co_return std::move(checked).error();
        }
    }

    // The check runs before finish_session so it can use the bare stream. Messages it held back
    // then move into the Connection along with the rest.
    NewConnection connection = finish_session(std::move(session).value(), config);
    // Records the address, name, port, timeouts and keepalives this attempt used, so the Client
    // can reach the same server the same way later.
    connection.client.set_socket_settings(SocketSettings{
        std::move(addr),
        std::move(hostname),
        port,
        config.connect_timeout,
        config.tcp_user_timeout,
        std::move(keepalive),
    });
    co_return std::move(connection);
}

}  // namespace

// Without connect_timeout, the attempt has no overall limit; only the socket-level steps below it
// bound themselves.
asio::awaitable<WireResult<NewConnection>> connect_once(ServerAddr addr, std::optional<std::string> hostname,
                                                        std::uint16_t port, TlsConnector tls, const Config& config) {
    if (!config.connect_timeout) co_return co_await establish(std::move(addr), std::move(hostname), port,
                                                              std::move(tls), config);
    // As PostgreSQL's own client library does, the limit bounds the whole
    // attempt: a server that stops answering during TLS or authentication
    // must not hold the caller past it. The attempt that loses is cancelled
    // and its socket closed.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, *config.connect_timeout);
    // The || operator waits for whichever finishes first and cancels the other. Index 0 is
    // establish's own result, success or failure; index 1 means the timer fired.
    auto first = co_await (establish(std::move(addr), std::move(hostname), port, std::move(tls), config) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The error says "timed out" whichever stage was running when the limit passed.
    if (first.index() == 1) co_return Error::connect(IoError::timed_out("connection timed out"));
    co_return std::move(std::get<0>(first));
}

asio::awaitable<WireResult<void>> check_target_session_attrs(StartedSession& session, const Config& config) {
    using namespace backend;
    BytesMut query;
    // An encoding failure is returned as it is, before anything is sent.
    if (auto encoded = frontend::query("SHOW transaction_read_only", query); !encoded) {
        co_return std::move(encoded).error();
    }
    if (auto sent = co_await session.stream.send(query.view()); !sent) co_return Error::io(std::move(sent).error());

    // Reads the next message of the answer. The messages the server may
    // send at any time go to the connection task, which handles them before
    // anything it reads, as if it had read them itself.
    const auto next = [&]() -> asio::awaitable<WireResult<Message>> {
        // Loops past asynchronous messages. End of stream becomes a closed error, and an
        // ErrorResponse becomes a database error, so callers only see protocol replies.
        for (;;) {
            auto message = co_await session.stream.next();
            if (!message) co_return Error::io(std::move(message).error());
            if (!*message) co_return Error::closed();
            Message& m = **message;
            if (std::holds_alternative<NoticeResponse>(m) || std::holds_alternative<NotificationResponse>(m) ||
                std::holds_alternative<ParameterStatus>(m)) {
                // Appended after whatever start-up already held back, so the connection task sees
                // them in arrival order.
                session.held_back.emplace_back(BackendMessage::Async{std::move(m)});
                continue;
            }
            if (const auto* error = std::get_if<ErrorResponse>(&m)) co_return Error::db(error->fields.view());
            co_return std::move(m);
        }
    };

    SimpleColumns columns;
    bool answered = false;
    // Ends at the first DataRow. A CommandComplete is passed over, so an answer with no row
    // reaches ReadyForQuery and fails as an unexpected message.
    while (!answered) {
        auto message = co_await next();
        if (!message) co_return std::move(message).error();
        if (const auto* description = std::get_if<RowDescription>(&*message)) {
            auto names = std::make_shared<std::vector<std::string>>();
            RowFields fields = description->fields();
            RowField field{};
            for (;;) {
                auto more = fields.next(field);
                if (!more) co_return Error::parse(std::move(more).error());
                if (!*more) break;
                names->emplace_back(field.name);
            }
            columns = std::move(names);
        } else if (const auto* data = std::get_if<DataRow>(&*message)) {
            // A DataRow before any RowDescription has no column names to read it by.
            if (!columns) co_return Error::unexpected_message();
            std::vector<std::optional<FieldRange>> ranges;
            if (auto collected = data->collect_ranges(ranges); !collected) {
                co_return Error::parse(std::move(collected).error());
            }
            // Example: one column and two fields fail here, so try_get(0) below always reads a
            // described column.
            if (ranges.size() != columns->size()) {
                co_return Error::parse(
                    IoError::invalid_data("DataRow field count does not match the number of columns"));
            }
            const SimpleQueryRow row(columns, data->buffer(), std::move(ranges));
            auto value = row.try_get(0);
            if (!value) co_return std::move(value).error();
            // Any value but "on" and "off", NULL included, passes either check.
            answered = true;
            // Example: with ReadWrite, a server answering "on" is read-only and is rejected. With
            // ReadOnly, "off" is rejected.
            if (config.target_session_attrs == TargetSessionAttrs::ReadWrite && *value == "on") {
                co_return Error::connect(IoError::permission_denied("database does not allow writes"));
            }
            if (config.target_session_attrs == TargetSessionAttrs::ReadOnly && *value == "off") {
                co_return Error::connect(IoError::permission_denied("database is not read only"));
            }
        } else if (!std::holds_alternative<CommandComplete>(*message)) {
            // ReadyForQuery before any row, or anything a SHOW never answers.
            co_return Error::unexpected_message();
        }
    }

    // The connection task would take the rest of this answer for the answer
    // of the first real request: it must be consumed here.
    for (;;) {
        // Only ReadyForQuery ends the drain. A CommandComplete or any further row is dropped,
        // while an ErrorResponse still fails through next.
        auto message = co_await next();
        if (!message) co_return std::move(message).error();
        if (std::holds_alternative<ReadyForQuery>(*message)) co_return WireResult<void>{};
    }
}

}  // namespace zun::wire
