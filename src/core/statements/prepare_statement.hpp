#pragma once
// The one way every prepared-path statement of the driver is obtained, on a
// pooled or a pinned connection alike.

#include "core/statements/stmt_cache.hpp"
#include "core/statements/stmt_gate.hpp"
#include "wire/errors/error.hpp"
#include "wire/types/statement.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace zun::core {

// The statement for `sql` on the connection whose statement cache is `cache`.
// `prepare()` prepares the text on that connection, with no declared
// parameter types, as an awaitable<WireResult<Statement>>.
//
// Below the gate's threshold the statement is a one-shot one: it is not
// cached and is closed on the server once the caller drops it. From the
// threshold on it comes from the cache; when that makes the cache larger than
// `prepared_max` (0: no limit) the whole cache is emptied, which closes every
// statement in it that no operation holds. The statement returned stays valid
// for the caller either way.
//
// `gate`, `cache` and `sql` must outlive the returned awaitable.
// The part of prepare_statement that never waits: counts the use of `sql`
// at the gate and says whether it goes through the cache; when it does and
// the cache holds the statement, that statement, with the cache's limit
// applied as prepare_statement applies it.
struct StatementRoute {
    bool via_cache = false;
    std::optional<wire::Statement> ready;
};

inline StatementRoute route_statement(StmtGate& gate, std::size_t prepared_max, StmtCache& cache,
                                      std::string_view sql) {
    StatementRoute route;
    route.via_cache = gate.should_prepare(sql);
    if (!route.via_cache) return route;
    route.ready = cache.find(sql);
    if (route.ready && prepared_max != 0 && cache.size() > prepared_max) cache.clear();
    return route;
}

// The rest of prepare_statement for a use that route_statement routed
// (`via_cache` as it said) without settling it.
template <class Prepare>
boost::asio::awaitable<wire::WireResult<wire::Statement>> finish_statement(bool via_cache, std::size_t prepared_max,
                                                                           StmtCache& cache, std::string_view sql,
                                                                           Prepare prepare) {
    if (!via_cache) co_return co_await prepare();
    wire::WireResult<wire::Statement> statement = co_await cache.get_or_prepare(sql, std::move(prepare));
    if (statement && prepared_max != 0 && cache.size() > prepared_max) cache.clear();
    co_return std::move(statement);
}

template <class Prepare>
boost::asio::awaitable<wire::WireResult<wire::Statement>> prepare_statement(StmtGate& gate,
                                                                            std::size_t prepared_max,
                                                                            StmtCache& cache,
                                                                            std::string_view sql,
                                                                            Prepare prepare) {
    StatementRoute route = route_statement(gate, prepared_max, cache, sql);
    if (route.ready) co_return std::move(*route.ready);
    co_return co_await finish_statement(route.via_cache, prepared_max, cache, sql, std::move(prepare));
}

}  // namespace zun::core
