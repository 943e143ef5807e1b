#pragma once
// One result row of an extended-protocol query. It keeps the DataRow's bytes
// as received, by reference, and the position of each field within them;
// values are decoded only when a field is read. The row shares its
// statement, so its columns (and their number) are the statement's, and it
// stays valid after its stream and its connection are gone.

#include "common/bytes.hpp"
#include "common/error_source.hpp"
#include "common/result.hpp"
#include "wire/backend_message.hpp"
#include "wire/column.hpp"
#include "wire/error.hpp"
#include "wire/pg_type.hpp"
#include "wire/statement.hpp"
#include "wire/wrong_type.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zun::wire {

// A NULL field read into a target that cannot hold NULL.
class WasNull final : public ErrorSource {
public:
    std::string to_string() const override { return "a Postgres value was `NULL`"; }
};

// How a field is read into a value of type T: which column types T accepts,
// what T is called in a WrongType error, and T's binary decoder. Defined for
// std::uint32_t (oid), std::int8_t ("char"), std::string_view (text-like
// types; a view into the row) and std::optional of any of them (NULL gives
// none).
template <class T>
struct FromSql;

template <>
struct FromSql<std::uint32_t> {
    static constexpr std::string_view value_type = "an OID";
    static bool accepts(const PgType& type) noexcept;
    static Result<std::uint32_t, BoxedError> decode(std::string_view raw);
};

template <>
struct FromSql<std::int8_t> {
    static constexpr std::string_view value_type = "a one-byte integer";
    static bool accepts(const PgType& type) noexcept;
    static Result<std::int8_t, BoxedError> decode(std::string_view raw);
};

template <>
struct FromSql<std::string_view> {
    static constexpr std::string_view value_type = "a string";
    static bool accepts(const PgType& type) noexcept;
    // The binary ltree, lquery and ltxtquery forms carry a version byte
    // before the text; the type tells whether to expect it.
    static Result<std::string_view, BoxedError> decode(const PgType& type, std::string_view raw);
};

class Row {
public:
    // `ranges` has one entry per column of `statement`.
    Row(Statement statement, Bytes body, std::vector<std::optional<backend::FieldRange>> ranges) noexcept
        : statement_(std::move(statement)), body_(std::move(body)), ranges_(std::move(ranges)) {}

    const Statement& statement() const noexcept { return statement_; }
    std::span<const Column> columns() const noexcept { return statement_.columns(); }
    std::size_t len() const noexcept { return ranges_.size(); }
    bool empty() const noexcept { return ranges_.empty(); }

    // The field's bytes, a view into the row; none for NULL. `index` must be
    // below len().
    std::optional<std::string_view> raw_field(std::size_t index) const noexcept {
        const auto& range = ranges_[index];
        if (!range) return std::nullopt;
        return body_.view().substr(range->start, range->end - range->start);
    }

    // The field read as T. Kind Column (named by the position in decimal)
    // past the last column; kind FromSql with a WrongType cause when T does
    // not accept the column's type, with a WasNull cause for NULL unless T is
    // an optional, or with the decoder's error as cause.
    template <class T>
    WireResult<T> try_get(std::size_t index) const;

private:
    template <class T>
    struct Target {
        using Value = T;
        static constexpr bool optional = false;
    };
    template <class T>
    struct Target<std::optional<T>> {
        using Value = T;
        static constexpr bool optional = true;
    };

    template <class T>
    static Result<T, BoxedError> decode(const PgType& type, std::string_view raw) {
        if constexpr (std::is_same_v<T, std::string_view>) {
            return FromSql<T>::decode(type, raw);
        } else {
            return FromSql<T>::decode(raw);
        }
    }

    Statement statement_;
    Bytes body_;
    std::vector<std::optional<backend::FieldRange>> ranges_;
};

template <class T>
WireResult<T> Row::try_get(std::size_t index) const {
    using Value = typename Target<T>::Value;
    const auto columns = statement_.columns();
    if (index >= columns.size()) return Error::column(std::to_string(index));
    const PgType& type = columns[index].type();
    if (!FromSql<Value>::accepts(type))
        return Error::from_sql(std::make_unique<WrongType>(type, std::string(FromSql<Value>::value_type)), index);
    const auto raw = raw_field(index);
    if (!raw) {
        if constexpr (Target<T>::optional) {
            return T();
        } else {
            return Error::from_sql(std::make_unique<WasNull>(), index);
        }
    }
    auto value = decode<Value>(type, *raw);
    if (!value) return Error::from_sql(std::move(value).error(), index);
    return T(std::move(*value));
}

}  // namespace zun::wire
