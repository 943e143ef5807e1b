#pragma once
// Named statements: Parse, Describe and Sync in one round trip, and the
// Statement built from the server's description, every parameter and column
// type resolved (built in, cached on the connection, or looked up in the
// server's catalog).

#include "wire/protocol/backend_message.hpp"
#include "wire/channel/buffered_responses.hpp"
#include "wire/channel/client.hpp"
#include "wire/types/column.hpp"
#include "wire/errors/error.hpp"
#include "wire/types/pg_type.hpp"
#include "wire/types/statement.hpp"
#include "wire/statements/type_lookup.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zun::wire {

// The number of the next statement name, for the whole process and every
// connection in it, so that no name is ever used twice. Only grows; a number
// is spent even when its prepare fails.
extern std::atomic<std::uint64_t> NEXT_STATEMENT_ID;

// "s" followed by a number taken from NEXT_STATEMENT_ID.
std::string next_statement_name();

// Takes a name, encodes Parse (with the OIDs of `param_types`, which may be
// empty), Describe and Sync and queues them before returning; `sql` and
// `param_types` need not outlive the call. The Statement's parameter types
// are always those the server describes. Errors: kind Encode before
// anything is sent, Closed, Db for a statement the server refuses,
// UnexpectedMessage, Parse for a malformed description, and whatever a type
// lookup fails with.
boost::asio::awaitable<WireResult<Statement>> prepare(std::shared_ptr<ClientInner> client, std::string_view sql,
                                                      std::span<const PgType> param_types);

// prepare() without parameter types; the type lookup prepares its catalog
// statements this way.
boost::asio::awaitable<WireResult<Statement>> prepare_boxed(std::shared_ptr<ClientInner> client,
                                                            std::string_view sql);

// prepare() on the client's connection.
boost::asio::awaitable<WireResult<Statement>> prepare_typed(const Client& client, std::string_view sql,
                                                            std::span<const PgType> param_types);

// The columns of a RowDescription, each type resolved in order, one lookup
// finishing before the next starts, its catalog queries run `how`. Field
// decoding failures are kind Parse. When `pending` is given, the rest of
// that answer is read into memory before the first type that needs the
// catalog is looked up: the lookup's answer would otherwise queue behind it
// on the connection; when that answer holds an error, the error is returned
// and nothing is looked up. `description` must outlive the awaitable.
boost::asio::awaitable<WireResult<std::vector<Column>>> resolve_columns(std::shared_ptr<ClientInner> client,
                                                                        const backend::RowDescription& description,
                                                                        CatalogQueries how,
                                                                        BufferedResponses* pending = nullptr);

}  // namespace zun::wire
