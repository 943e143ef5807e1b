#pragma once
// The requests of a connection, encoded in full into its shared encode
// buffer before anything is queued: a request that cannot be encoded never
// reaches the connection. Each returns the request's bytes, split off the
// buffer without copying, ready for RequestMessages::single.

#include "common/bytes.hpp"
#include "wire/channel/client.hpp"
#include "wire/protocol/encode_bind.hpp"
#include "wire/errors/error.hpp"
#include "wire/types/pg_type.hpp"
#include "wire/types/statement.hpp"

#include <span>
#include <string_view>

namespace zun::wire {

// Bind (unnamed portal, results in binary), Execute (no row limit) and Sync
// of a prepared statement. A value count that differs from the statement's
// parameter count fails with kind Parameters.
WireResult<Bytes> encode_bind_execute(ClientInner& client, const Statement& statement, ParamRefs params);

// Parse, Describe, Bind, Execute and Sync of the unnamed statement, the types
// travelling with the values.
WireResult<Bytes> encode_query_typed(ClientInner& client, std::string_view sql, std::span<const BindArg> args);

// Parse, Bind, Execute and Sync of the unnamed statement, without values.
WireResult<Bytes> encode_unnamed_execute(ClientInner& client, std::string_view sql);

// Parse, Describe and Sync of a named statement; no types lets the server
// infer every parameter type.
WireResult<Bytes> encode_prepare(ClientInner& client, std::string_view name, std::string_view sql,
                                 std::span<const PgType> param_types);

// One Query message.
WireResult<Bytes> encode_simple_query(ClientInner& client, std::string_view sql);

}  // namespace zun::wire
