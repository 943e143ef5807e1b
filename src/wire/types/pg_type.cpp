/*
 * Finds built-in descriptors by binary search of the sorted OID array, and makes each custom
 * descriptor one shared heap block whose record views its own strings.
 */
#include "wire/types/pg_type.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace zun::wire {

namespace {

// One heap block per custom type: the texts and the record that views them.
struct CustomPgType {
    std::string name;
    std::string schema;
    detail::PgTypeRecord record;

    // Members initialise in declaration order, so the record's views refer to the stored strings,
    // not to the moved-from arguments.
    CustomPgType(std::string name_in, std::uint32_t oid, PgTypeKind kind, std::string schema_in)
        : name(std::move(name_in)),
          schema(std::move(schema_in)),
          record{oid, name, schema, std::move(kind)} {}
};

}  // namespace

std::optional<PgType> PgType::from_oid(std::uint32_t oid) noexcept {
    using detail::BuiltinPgTypes;
    const auto* first = std::begin(BuiltinPgTypes::oids);
    const auto* last = std::end(BuiltinPgTypes::oids);
    const auto* it = std::lower_bound(first, last, oid);
    // lower_bound yields the first OID not below `oid`; only an exact match is built in.
    if (it == last || *it != oid) return std::nullopt;
    return PgType(&BuiltinPgTypes::slots[it - first].record, nullptr);
}

PgType PgType::create(std::string name, std::uint32_t oid, PgTypeKind kind, std::string schema) {
    auto owner = std::make_shared<const CustomPgType>(std::move(name), oid, std::move(kind), std::move(schema));
    // The address is read before `owner` moves into the PgType, whose copies keep the block alive.
    const detail::PgTypeRecord* record = &owner->record;
    return PgType(record, std::move(owner));
}

std::string PgType::display_name() const {
    const std::string_view schema = this->schema();
    if (schema == "public" || schema == "pg_catalog") return std::string(name());
    return fmt::format("{}.{}", schema, name());
}

}  // namespace zun::wire
