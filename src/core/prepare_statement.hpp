#pragma once
// The one way every prepared-path statement of the driver is obtained, on a
// pooled or a pinned connection alike.

#include "core/stmt_cache.hpp"
#include "core/stmt_gate.hpp"
#include "wire/error.hpp"
#include "wire/statement.hpp"

#include <cstddef>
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
template <class Prepare>
boost::asio::awaitable<wire::WireResult<wire::Statement>> prepare_statement(StmtGate& gate,
                                                                            std::size_t prepared_max,
                                                                            StmtCache& cache,
                                                                            std::string_view sql,
                                                                            Prepare prepare) {
    if (!gate.should_prepare(sql)) co_return co_await prepare();
    wire::WireResult<wire::Statement> statement = co_await cache.get_or_prepare(sql, std::move(prepare));
    if (statement && prepared_max != 0 && cache.size() > prepared_max) cache.clear();
    co_return std::move(statement);
}

}  // namespace zun::core
