/*
 * Builds a Column by moving in its name and type and copying the three numbers.
 */
#include "wire/types/column.hpp"

#include <utility>

namespace zun::wire {

// Initialisers follow the fields' declared order, type modifier before attribute number.
Column::Column(std::string name, PgType type, std::uint32_t table_oid, std::int16_t column_id,
               std::int32_t type_modifier)
    : name_(std::move(name)),
      type_(std::move(type)),
      table_oid_(table_oid),
      type_modifier_(type_modifier),
      column_id_(column_id) {}

}  // namespace zun::wire
