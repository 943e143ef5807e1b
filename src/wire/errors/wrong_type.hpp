#pragma once
// A value and a PostgreSQL type that do not go together: a parameter value
// whose forms the parameter's type does not accept, or a column read into a
// target that cannot hold its type. Used as the cause of a ToSql or FromSql
// error.

#include "common/error_source.hpp"
#include "wire/types/pg_type.hpp"

#include <string>

namespace zun::wire {

class WrongType final : public ErrorSource {
public:
    // `value_type` names the other side as a noun phrase ("a bool",
    // "a list of ints", "an OID").
    WrongType(PgType type, std::string value_type) : type_(std::move(type)), value_type_(std::move(value_type)) {}

    const PgType& pg_type() const noexcept { return type_; }
    const std::string& value_type() const noexcept { return value_type_; }

    // "cannot convert between PostgreSQL type {} and {}": the type's name,
    // schema-qualified unless it lives in public or pg_catalog, then the
    // value type.
    std::string to_string() const override;

private:
    PgType type_;
    std::string value_type_;
};

}  // namespace zun::wire
