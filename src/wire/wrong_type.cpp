/*
 * Formats the conversion-failure message, naming the PostgreSQL type with its schema unless that
 * schema is public or pg_catalog.
 */
#include "wire/wrong_type.hpp"

#include <fmt/format.h>

namespace zun::wire {

std::string WrongType::to_string() const {
    const std::string_view schema = type_.schema();
    if (schema == "public" || schema == "pg_catalog") {
        return fmt::format("cannot convert between PostgreSQL type {} and {}", type_.name(), value_type_);
    }
    return fmt::format("cannot convert between PostgreSQL type {}.{} and {}", schema, type_.name(), value_type_);
}

}  // namespace zun::wire
