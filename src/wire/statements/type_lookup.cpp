#include "wire/statements/type_lookup.hpp"

#include "wire/errors/sql_state.hpp"
#include "wire/errors/statement_refusal.hpp"
#include "wire/protocol/bind_param.hpp"
#include "wire/protocol/encode_bind.hpp"
#include "wire/statements/prepare.hpp"
#include "wire/statements/query.hpp"

#include <array>
#include <utility>

namespace zun::wire {

namespace asio = boost::asio;

static_assert(TYPEINFO_QUERY.size() == 257);
static_assert(TYPEINFO_FALLBACK_QUERY.size() == 194);
static_assert(TYPEINFO_ENUM_QUERY.size() == 85);
static_assert(TYPEINFO_ENUM_FALLBACK_QUERY.size() == 75);
static_assert(TYPEINFO_COMPOSITE_QUERY.size() == 126);

namespace {

constexpr std::int8_t kPseudo = 'p';
constexpr std::int8_t kEnum = 'e';
constexpr std::uint32_t kOidTypeOid = 26;

bool has_code(const Error& error, std::string_view code) {
    const SqlState* state = error.sql_state();
    return state != nullptr && state->code() == code;
}

// One of the lookup's catalog queries: its text, the text for a server that
// lacks what it needs (whose refusal carries `fallback_code`), and the slot of
// the TypeCache that keeps its prepared statement.
struct CatalogQuery {
    std::string_view query;
    std::string_view fallback;
    std::string_view fallback_code;
    std::optional<Statement> (TypeCache::*cached)() const;
    void (TypeCache::*keep)(Statement, std::uint64_t);
};

constexpr CatalogQuery kTypeInfo{TYPEINFO_QUERY, TYPEINFO_FALLBACK_QUERY, "42P01", &TypeCache::typeinfo,
                                 &TypeCache::set_typeinfo};
constexpr CatalogQuery kEnumLabels{TYPEINFO_ENUM_QUERY, TYPEINFO_ENUM_FALLBACK_QUERY, "42703",
                                   &TypeCache::typeinfo_enum, &TypeCache::set_typeinfo_enum};
constexpr CatalogQuery kCompositeFields{TYPEINFO_COMPOSITE_QUERY, {}, {}, &TypeCache::typeinfo_composite,
                                        &TypeCache::set_typeinfo_composite};

// A catalog statement of the connection: the one already prepared, or one
// prepared now from the query, or from its fallback. The prepared one is
// kept for every later lookup until the connection completes a command that
// may have removed it (DISCARD ALL, DEALLOCATE ALL and the like).
asio::awaitable<WireResult<Statement>> catalog_statement(std::shared_ptr<ClientInner> client,
                                                         const CatalogQuery& catalog) {
    // Read before the prepare: a statement prepared under an older count is
    // never kept past a newer one.
    const std::uint64_t invalidations = client->statement_invalidations();
    client->type_cache().forget_statements_if_invalidated(invalidations);
    if (auto statement = (client->type_cache().*catalog.cached)()) co_return std::move(*statement);
    WireResult<Statement> prepared = co_await prepare_boxed(client, catalog.query);
    if (!prepared && !catalog.fallback.empty() && has_code(prepared.error(), catalog.fallback_code))
        prepared = co_await prepare_boxed(client, catalog.fallback);
    if (!prepared) co_return std::move(prepared).error();
    (client->type_cache().*catalog.keep)(*prepared, invalidations);
    co_return std::move(*prepared);
}

// The catalog query run on the connection's prepared statement for it.
asio::awaitable<WireResult<RowStream>> query_prepared_catalog(std::shared_ptr<ClientInner> client,
                                                              const CatalogQuery& catalog, std::uint32_t oid) {
    const std::array<OidParam, 1> params{OidParam(oid)};
    for (bool first = true;; first = false) {
        auto statement = co_await catalog_statement(client, catalog);
        if (!statement) co_return std::move(statement).error();
        auto stream = co_await query_bound(*client, *statement, params);
        if (stream || !first || !refused_at_bind(stream.error(), statement->name(), params.size())) co_return stream;
        // Whatever removed it (a DEALLOCATE ALL run by a function, whose tag
        // never reaches the connection) removed the others too.
        client->type_cache().forget_statements();
        // Inside a block the refusal has aborted it: a second try would only
        // be refused as well, hiding why.
        if (client->ready_status() != 'I') co_return stream;
    }
}

// The catalog query run as the unnamed statement, its parameter declared as
// an OID.
asio::awaitable<WireResult<RowStream>> query_one_shot_catalog(std::shared_ptr<ClientInner> client,
                                                              const CatalogQuery& catalog, std::uint32_t oid) {
    const OidParam param(oid);
    const PgType oid_type = *PgType::from_oid(kOidTypeOid);
    const std::array<BindArg, 1> args{BindArg{param, oid_type}};
    auto stream = co_await query_typed_raw(client, catalog.query, args);
    if (!stream && !catalog.fallback.empty() && has_code(stream.error(), catalog.fallback_code))
        stream = co_await query_typed_raw(client, catalog.fallback, args);
    co_return stream;
}

asio::awaitable<WireResult<RowStream>> query_catalog(std::shared_ptr<ClientInner> client, CatalogQueries how,
                                                     const CatalogQuery& catalog, std::uint32_t oid) {
    if (how == CatalogQueries::OneShot) return query_one_shot_catalog(std::move(client), catalog, oid);
    return query_prepared_catalog(std::move(client), catalog, oid);
}

// The catalog row of one type, its columns read before anything is decided.
struct TypeInfo {
    std::string name;
    std::int8_t typtype = 0;
    std::uint32_t element = 0;
    std::optional<std::uint32_t> range_subtype;
    std::uint32_t base = 0;
    std::string schema;
    std::uint32_t relation = 0;
};

WireResult<TypeInfo> read_type_info(const Row& row) {
    TypeInfo info;
    auto name = row.try_get<std::string_view>(0);
    if (!name) return std::move(name).error();
    info.name = *name;
    auto typtype = row.try_get<std::int8_t>(1);
    if (!typtype) return std::move(typtype).error();
    info.typtype = *typtype;
    auto element = row.try_get<std::uint32_t>(2);
    if (!element) return std::move(element).error();
    info.element = *element;
    auto range_subtype = row.try_get<std::optional<std::uint32_t>>(3);
    if (!range_subtype) return std::move(range_subtype).error();
    info.range_subtype = *range_subtype;
    auto base = row.try_get<std::uint32_t>(4);
    if (!base) return std::move(base).error();
    info.base = *base;
    auto schema = row.try_get<std::string_view>(5);
    if (!schema) return std::move(schema).error();
    info.schema = *schema;
    auto relation = row.try_get<std::uint32_t>(6);
    if (!relation) return std::move(relation).error();
    info.relation = *relation;
    return info;
}

asio::awaitable<WireResult<std::vector<std::string>>> enum_labels(std::shared_ptr<ClientInner> client,
                                                                  CatalogQueries how, std::uint32_t oid) {
    auto stream = co_await query_catalog(client, how, kEnumLabels, oid);
    if (!stream) co_return std::move(stream).error();
    co_return co_await collect_enum_labels(std::move(*stream));
}

asio::awaitable<WireResult<std::vector<Field>>> composite_fields(std::shared_ptr<ClientInner> client,
                                                                 CatalogQueries how, std::uint32_t relation) {
    auto stream = co_await query_catalog(client, how, kCompositeFields, relation);
    if (!stream) co_return std::move(stream).error();
    // The whole answer is taken before the attribute types are resolved:
    // their lookups are requests queued behind it.
    auto rows = co_await collect_rows(std::move(*stream));
    if (!rows) co_return std::move(rows).error();

    std::vector<Field> fields;
    fields.reserve(rows->size());
    for (const Row& row : *rows) {
        auto name = row.try_get<std::string_view>(0);
        if (!name) co_return std::move(name).error();
        auto type_oid = row.try_get<std::uint32_t>(1);
        if (!type_oid) co_return std::move(type_oid).error();
        auto type = co_await get_type(client, *type_oid, how);
        if (!type) co_return std::move(type).error();
        fields.push_back(Field{std::string(*name), std::move(*type)});
    }
    co_return fields;
}

// A kind that refers to one other type.
asio::awaitable<WireResult<PgTypeKind>> linked_kind(std::shared_ptr<ClientInner> client, CatalogQueries how,
                                                    std::uint32_t oid, PgTypeKind (*make)(PgType)) {
    auto type = co_await get_type(std::move(client), oid, how);
    if (!type) co_return std::move(type).error();
    co_return make(std::move(*type));
}

asio::awaitable<WireResult<PgTypeKind>> kind_of(std::shared_ptr<ClientInner> client, CatalogQueries how,
                                                std::uint32_t oid, const TypeInfo& info) {
    if (info.typtype == kPseudo) co_return PgTypeKind::pseudo();
    if (info.typtype == kEnum) {
        auto labels = co_await enum_labels(client, how, oid);
        if (!labels) co_return std::move(labels).error();
        co_return PgTypeKind::enumeration(std::move(*labels));
    }
    if (info.base != 0) co_return co_await linked_kind(client, how, info.base, &PgTypeKind::domain);
    if (info.element != 0) co_return co_await linked_kind(client, how, info.element, &PgTypeKind::array);
    if (info.relation != 0) {
        auto fields = co_await composite_fields(client, how, info.relation);
        if (!fields) co_return std::move(fields).error();
        co_return PgTypeKind::composite(std::move(*fields));
    }
    if (info.range_subtype) co_return co_await linked_kind(client, how, *info.range_subtype, &PgTypeKind::range);
    co_return PgTypeKind::simple();
}

}  // namespace

asio::awaitable<WireResult<PgType>> get_type(std::shared_ptr<ClientInner> client, std::uint32_t oid,
                                             CatalogQueries how) {
    if (auto builtin = PgType::from_oid(oid)) co_return *builtin;
    if (!client) co_return Error::closed();
    if (auto cached = client->type_cache().cached_type(oid)) co_return std::move(*cached);

    std::optional<Row> row;
    {
        auto stream = co_await query_catalog(client, how, kTypeInfo, oid);
        if (!stream) co_return std::move(stream).error();
        auto first = co_await stream->next();
        if (!first) co_return std::move(first).error();
        if (!*first) co_return Error::unexpected_message();
        row = std::move(**first);
        // Releasing the stream here lets the connection discard the rest of
        // the answer before the nested lookups below queue behind it.
    }
    auto info = read_type_info(*row);
    if (!info) co_return std::move(info).error();
    row.reset();

    auto kind = co_await kind_of(client, how, oid, *info);
    if (!kind) co_return std::move(kind).error();
    PgType type = PgType::create(std::move(info->name), oid, std::move(*kind), std::move(info->schema));
    client->type_cache().set_type(oid, type);
    co_return type;
}

asio::awaitable<WireResult<std::optional<std::string>>> enum_label_from_row(RowStream& stream) {
    using Out = WireResult<std::optional<std::string>>;
    auto row = co_await stream.next();
    if (!row) co_return std::move(row).error();
    if (!*row) co_return Out(std::optional<std::string>());
    auto label = (*row)->try_get<std::string_view>(0);
    if (!label) co_return std::move(label).error();
    co_return Out(std::optional<std::string>(std::string(*label)));
}

asio::awaitable<WireResult<std::vector<std::string>>> collect_enum_labels(RowStream stream) {
    std::vector<std::string> labels;
    for (;;) {
        auto label = co_await enum_label_from_row(stream);
        if (!label) co_return std::move(label).error();
        if (!*label) co_return labels;
        labels.push_back(std::move(**label));
    }
}

}  // namespace zun::wire
