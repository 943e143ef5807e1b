#pragma once
// From a type OID to its descriptor. Built-in OIDs are answered from the
// static catalogue; any other type (enum, domain, composite, array or range
// of such, an extension's type) is looked up in the server's catalog over
// the same connection, once per connection, and kept in the connection's
// TypeCache, together with the catalog statements the lookup prepared when
// it prepares them.

#include "wire/channel/client.hpp"
#include "wire/errors/error.hpp"
#include "wire/types/pg_type.hpp"
#include "wire/statements/row_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zun::wire {

inline constexpr std::string_view TYPEINFO_QUERY =
    "SELECT t.typname, t.typtype, t.typelem, r.rngsubtype, t.typbasetype, n.nspname, t.typrelid\n"
    "FROM pg_catalog.pg_type t\n"
    "LEFT OUTER JOIN pg_catalog.pg_range r ON r.rngtypid = t.oid\n"
    "INNER JOIN pg_catalog.pg_namespace n ON t.typnamespace = n.oid\n"
    "WHERE t.oid = $1\n";

// For a catalog without pg_range: no type is then a range.
inline constexpr std::string_view TYPEINFO_FALLBACK_QUERY =
    "SELECT t.typname, t.typtype, t.typelem, NULL::OID, t.typbasetype, n.nspname, t.typrelid\n"
    "FROM pg_catalog.pg_type t\n"
    "INNER JOIN pg_catalog.pg_namespace n ON t.typnamespace = n.oid\n"
    "WHERE t.oid = $1\n";

inline constexpr std::string_view TYPEINFO_ENUM_QUERY =
    "SELECT enumlabel\n"
    "FROM pg_catalog.pg_enum\n"
    "WHERE enumtypid = $1\n"
    "ORDER BY enumsortorder\n";

// For a catalog without enumsortorder, where labels were created in order.
inline constexpr std::string_view TYPEINFO_ENUM_FALLBACK_QUERY =
    "SELECT enumlabel\n"
    "FROM pg_catalog.pg_enum\n"
    "WHERE enumtypid = $1\n"
    "ORDER BY oid\n";

inline constexpr std::string_view TYPEINFO_COMPOSITE_QUERY =
    "SELECT attname, atttypid\n"
    "FROM pg_catalog.pg_attribute\n"
    "WHERE attrelid = $1\n"
    "AND NOT attisdropped\n"
    "AND attnum > 0\n"
    "ORDER BY attnum\n";

// How a lookup runs its catalog queries. Prepared: as named statements,
// prepared once per connection and kept for every later lookup there; when
// the server says that one of them is gone (removed by a DEALLOCATE ALL whose
// tag the connection never saw, run by a function), they are all forgotten
// and the query is run once more on a fresh one, outside a transaction
// block (inside one, the refusal has aborted the block). OneShot: each as
// the unnamed statement, parsed, bound and executed in one exchange, so
// that nothing named is prepared: the lookup asked for by a one-shot query,
// on a connection that may stand behind a pooler which hands every
// transaction to another server session.
enum class CatalogQueries : std::uint8_t { Prepared, OneShot };

// The descriptor of `oid`. Types it refers to (a domain's base, an array's
// element, a range's subtype, a composite's attributes) are resolved the
// same way, one at a time, each cached on its own. Errors: those of the
// catalog statements (kind Db, Closed, ...), of reading a catalog row (kind
// FromSql, Column), and UnexpectedMessage for an OID that names no type.
// Nothing is cached for a lookup that fails.
boost::asio::awaitable<WireResult<PgType>> get_type(std::shared_ptr<ClientInner> client, std::uint32_t oid,
                                                    CatalogQueries how = CatalogQueries::Prepared);

// The first column of the label query's next row as text; nullopt at the
// end of the stream.
boost::asio::awaitable<WireResult<std::optional<std::string>>> enum_label_from_row(RowStream& stream);

// Every label of the stream, in arrival order, or the first error.
boost::asio::awaitable<WireResult<std::vector<std::string>>> collect_enum_labels(RowStream stream);

}  // namespace zun::wire
