/*
 * Prepares named statements. prepare() takes a process-wide name, queues Parse, Describe and Sync
 * at the call, and hands the answer to finish_prepare. finish_prepare reads ParseComplete,
 * ParameterDescription and then RowDescription or NoData, in that order. Parameter and column
 * types are then resolved: built-in OIDs directly, column types also from the connection's type
 * cache, and the rest through get_type. A guard closes the parsed statement if any step after
 * ParseComplete fails, so only a fully built Statement keeps the name. resolve_columns is shared
 * with the unnamed query path, which can ask it to buffer the pending answer before a catalog
 * lookup.
 */
#include "wire/statements/prepare.hpp"

#include "wire/channel/request_encoders.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

namespace zun::wire {

namespace asio = boost::asio;

std::atomic<std::uint64_t> NEXT_STATEMENT_ID{0};

// fetch_add returns the value before the increment, so with the counter at 0 the first call gives
// "s0" and the next "s1", even when the calls come from different threads.
std::string next_statement_name() {
    return fmt::format("s{}", NEXT_STATEMENT_ID.fetch_add(1, std::memory_order_seq_cst));
}

namespace {

// Closes a statement that the server has parsed unless it was handed on: a
// prepare that fails after its ParseComplete (a type lookup that fails, an
// unexpected answer) must not leave the statement on the server for the
// rest of the connection's life.
class ParsedStatementGuard {
public:
    // name_ only views the string. In finish_prepare it views that coroutine's own `name`
    // parameter, which lives as long as the frame and so outlives the guard.
    ParsedStatementGuard(ClientInner& client, std::string_view name) noexcept : client_(client), name_(name) {}
    ParsedStatementGuard(const ParsedStatementGuard&) = delete;
    ParsedStatementGuard& operator=(const ParsedStatementGuard&) = delete;
    // Runs on every exit from finish_prepare once the guard has been emplaced, including each
    // error co_return, and queues a Close through the client.
    ~ParsedStatementGuard() {
        if (!handed_on_) client_.close_statement(name_);
    }
    void hand_on() noexcept { handed_on_ = true; }

private:
    ClientInner& client_;
    std::string_view name_;
    bool handed_on_ = false;
};

asio::awaitable<WireResult<Statement>> finish_prepare(std::shared_ptr<ClientInner> client, std::string name,
                                                      WireResult<Responses> sent) {
    if (!sent) co_return std::move(sent).error();

    // Declared outside the block so that the guard outlives `responses` and still covers failures
    // in the type lookups below.
    std::optional<ParsedStatementGuard> parsed_guard;
    std::optional<backend::ParameterDescription> parameters;
    std::optional<backend::RowDescription> description;
    {
        Responses responses = std::move(*sent);
        auto parsed = co_await responses.next();
        if (!parsed) co_return std::move(parsed).error();
        if (!std::holds_alternative<backend::ParseComplete>(*parsed)) co_return Error::unexpected_message();
        // Armed only after ParseComplete: a refused Parse leaves no statement on the server, so
        // the returns above must not queue a Close.
        parsed_guard.emplace(*client, name);

        auto described = co_await responses.next();
        if (!described) co_return std::move(described).error();
        auto* params = std::get_if<backend::ParameterDescription>(&*described);
        if (!params) co_return Error::unexpected_message();
        parameters.emplace(std::move(*params));

        auto result = co_await responses.next();
        if (!result) co_return std::move(result).error();
        if (auto* row_description = std::get_if<backend::RowDescription>(&*result)) {
            description.emplace(std::move(*row_description));
        } else if (!std::holds_alternative<backend::NoData>(*result)) {
            co_return Error::unexpected_message();
        }
        // Only the ReadyForQuery is left; the connection discards it. Letting
        // go here keeps the lookups below from ever waiting behind it.
    }

    // len() is only used to reserve space. The loop ends when the iterator reports no more OIDs,
    // and a malformed OID list fails with kind Parse.
    std::vector<PgType> param_types;
    param_types.reserve(parameters->len());
    auto oids = parameters->parameters();
    for (;;) {
        std::uint32_t oid = 0;
        auto more = oids.next(oid);
        if (!more) co_return Error::parse(std::move(more).error());
        if (!*more) break;
        // Built-in types, the common case, need neither the cache's lock
        // nor a lookup of their own.
        if (auto builtin = PgType::from_oid(oid)) {
            param_types.push_back(*builtin);
            continue;
        }
        // Each lookup finishes before the next OID is read, so param_types keeps the order the
        // server described.
        auto type = co_await get_type(client, oid, CatalogQueries::Prepared);
        if (!type) co_return std::move(type).error();
        param_types.push_back(std::move(*type));
    }

    std::vector<Column> columns;
    if (description) {
        auto resolved = co_await resolve_columns(client, *description, CatalogQueries::Prepared);
        if (!resolved) co_return std::move(resolved).error();
        columns = std::move(*resolved);
    }

    // Every failing path above leaves the guard armed. Only here, with all types resolved, does
    // the statement stop being closed on exit.
    parsed_guard->hand_on();
    // The Statement receives the client only as a weak reference to its closer, so it does not
    // share ownership of the connection.
    std::weak_ptr<StatementCloser> closer = client;
    co_return Statement::create(std::move(closer), std::move(name), std::move(param_types), std::move(columns));
}

}  // namespace

asio::awaitable<WireResult<Statement>> prepare(std::shared_ptr<ClientInner> client, std::string_view sql,
                                               std::span<const PgType> param_types) {
    std::string name = next_statement_name();
    // prepare is not itself a coroutine, so errors found here are wrapped in finish_prepare's
    // awaitable and surface when it is awaited. finish_prepare returns on the error before
    // touching the null client.
    if (!client) return finish_prepare(nullptr, std::move(name), Error::closed());
    auto request = encode_prepare(*client, name, sql, param_types);
    if (!request) return finish_prepare(nullptr, std::move(name), std::move(request).error());
    // Sent before prepare returns, so the Parse is queued at the call and requests leave in call
    // order.
    auto sent = client->send(RequestMessages::single(std::move(*request)));
    return finish_prepare(std::move(client), std::move(name), std::move(sent));
}

asio::awaitable<WireResult<Statement>> prepare_boxed(std::shared_ptr<ClientInner> client, std::string_view sql) {
    return prepare(std::move(client), sql, {});
}

asio::awaitable<WireResult<Statement>> prepare_typed(const Client& client, std::string_view sql,
                                                     std::span<const PgType> param_types) {
    return prepare(client.inner(), sql, param_types);
}

asio::awaitable<WireResult<std::vector<Column>>> resolve_columns(std::shared_ptr<ClientInner> client,
                                                                 const backend::RowDescription& description,
                                                                 CatalogQueries how, BufferedResponses* pending) {
    std::vector<Column> columns;
    columns.reserve(description.len());
    auto fields = description.fields();
    for (;;) {
        backend::RowField field{};
        auto more = fields.next(field);
        if (!more) co_return Error::parse(std::move(more).error());
        if (!*more) break;

        // Types are tried in three tiers: the built-in OID, then the connection's type cache, and
        // only then get_type, the one step that can wait on the server.
        std::optional<PgType> type = PgType::from_oid(field.type_oid);
        if (!type) type = client->type_cache().cached_type(field.type_oid);
        if (!type) {
            if (pending) {
                // Runs before a catalog lookup so that the lookup's reply is not queued behind the
                // rest of this query's answer on the connection.
                co_await pending->read_to_end();
                // Inside a block that error has failed it, so the lookup
                // would only be refused; the error is what the caller meets
                // in that answer anyway.
                if (auto failed = pending->take_held_error()) co_return std::move(*failed);
            }
            auto looked_up = co_await get_type(client, field.type_oid, how);
            if (!looked_up) co_return std::move(looked_up).error();
            type = std::move(*looked_up);
        }
        columns.emplace_back(std::string(field.name), std::move(*type), field.table_oid, field.column_id,
                             field.type_modifier);
    }
    co_return columns;
}

}  // namespace zun::wire
