#pragma once
// SQL with parameters over the extended protocol on one client: run a
// prepared statement or a SQL text and collect its rows or its rows-affected
// count, or run a SQL text in a single exchange with the parameter types
// travelling alongside the values, without a named statement.
//
// A request whose bytes can be known at the call is queued before the call
// returns, so requests leave in the order of the calls. A SQL text is
// prepared first (its Parse queued at the call); its Bind can only be
// encoded once the server has described the parameters, so then `params`
// must outlive the returned awaitable.

#include "wire/channel/client.hpp"
#include "wire/protocol/encode_bind.hpp"
#include "wire/errors/error.hpp"
#include "wire/statements/early_rows.hpp"
#include "wire/statements/row.hpp"
#include "wire/statements/row_set.hpp"
#include "wire/statements/row_stream.hpp"
#include "wire/types/statement.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zun::wire {

// A statement passes through untouched (nothing is sent); a text is
// prepared as a new named statement, closed when its last handle goes.
boost::asio::awaitable<WireResult<Statement>> into_statement(std::shared_ptr<ClientInner> client,
                                                             const Statement& statement);
boost::asio::awaitable<WireResult<Statement>> into_statement(std::shared_ptr<ClientInner> client,
                                                             std::string_view sql);

// Every row, in arrival order. Kind Parameters when the value count is not
// the statement's parameter count, ToSql for a value that cannot be written
// (both before the Bind is sent), Db for a server error, Closed.
boost::asio::awaitable<WireResult<std::vector<Row>>> query(const Client& client, const Statement& statement,
                                                           ParamRefs params);
boost::asio::awaitable<WireResult<std::vector<Row>>> query(const Client& client, std::string_view sql,
                                                           ParamRefs params);
// As query() on a statement, every row held in one RowSet; with `early`
// (which must outlive the awaitable), the rows it did not take as they came.
boost::asio::awaitable<WireResult<RowSet>> query_row_set(const Client& client, const Statement& statement,
                                                         ParamRefs params, EarlyRows* early = nullptr);

// The rows-affected count of the command (rows are read and dropped), 0
// when no CommandComplete came; errors as for query().
boost::asio::awaitable<WireResult<std::uint64_t>> execute(const Client& client, const Statement& statement,
                                                          ParamRefs params);
boost::asio::awaitable<WireResult<std::uint64_t>> execute(const Client& client, std::string_view sql,
                                                          ParamRefs params);

// Parse, Describe, Bind, Execute and Sync of the unnamed statement in one
// request, queued before returning (`sql` and `args` need not outlive the
// call). A value count the statement does not take fails with kind
// Parameters: more values than the text's placeholders before anything is
// sent, fewer than the server counts when it refuses the Bind (nothing of
// the statement runs). The stream is returned once its Bind is answered; its
// statement is unnamed and has no parameter types. When a column's type
// must be looked up in the catalog, the query's answer is read into memory
// first, so the lookup never waits behind the query's own rows.
// The type lookups it needs prepare nothing named either.
boost::asio::awaitable<WireResult<RowStream>> query_typed_raw(const Client& client, std::string_view sql,
                                                              std::span<const BindArg> args);
boost::asio::awaitable<WireResult<RowStream>> query_typed_raw(std::shared_ptr<ClientInner> client,
                                                              std::string_view sql, std::span<const BindArg> args);

}  // namespace zun::wire
