/*
 * Formats a WrongType's message from the PostgreSQL type's display name and the value type's noun
 * phrase.
 */
#include "wire/errors/wrong_type.hpp"

#include <fmt/format.h>

namespace zun::wire {

std::string WrongType::to_string() const {
    return fmt::format("cannot convert between PostgreSQL type {} and {}", type_.display_name(), value_type_);
}

}  // namespace zun::wire
