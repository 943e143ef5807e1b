#pragma once
// One result column as the server's RowDescription described it.

#include "wire/types/pg_type.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zun::wire {

class Column {
public:
    // The values of one RowDescription field. The server sends 0 for the table
    // OID and attribute number of a column that is not read straight from a
    // table; those read as absent.
    Column(std::string name, PgType type, std::uint32_t table_oid, std::int16_t column_id,
           std::int32_t type_modifier);

    std::string_view name() const noexcept { return name_; }
    const PgType& type() const noexcept { return type_; }
    std::optional<std::uint32_t> table_oid() const noexcept {
        return table_oid_ != 0 ? std::optional<std::uint32_t>(table_oid_) : std::nullopt;
    }
    std::optional<std::int16_t> column_id() const noexcept {
        return column_id_ != 0 ? std::optional<std::int16_t>(column_id_) : std::nullopt;
    }
    // As sent, -1 (no modifier) included.
    std::int32_t type_modifier() const noexcept { return type_modifier_; }

private:
    std::string name_;
    PgType type_;
    std::uint32_t table_oid_;
    std::int32_t type_modifier_;
    std::int16_t column_id_;
};

}  // namespace zun::wire
