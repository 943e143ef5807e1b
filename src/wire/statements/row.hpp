#pragma once
// One result row of an extended-protocol query. It keeps the DataRow's bytes
// as received, by reference, and the position of each field within them;
// values are decoded only when a field is read. The row shares its
// statement, so its columns (and their number) are the statement's, and it
// stays valid after its stream and its connection are gone.

#include "common/big_endian.hpp"
#include "common/bytes.hpp"
#include "common/error_source.hpp"
#include "common/result.hpp"
#include "wire/protocol/backend_message.hpp"
#include "wire/types/column.hpp"
#include "wire/errors/error.hpp"
#include "wire/errors/io_error.hpp"
#include "wire/types/pg_type.hpp"
#include "wire/types/statement.hpp"
#include "wire/errors/wrong_type.hpp"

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

// Where every field of one row lies within the row's bytes. A row read from
// a DataRow keeps, per field, the position of the field's length word
// (negative for NULL), which its bytes follow: 16-bit positions for rows of
// up to 16 fields in under 64 KiB, 32-bit ones for up to 8 fields, in place
// either way; a row beyond that keeps its positions in a block of its own.
// A row built from explicit ranges keeps those in a block of its own.
class FieldTable {
public:
    FieldTable() noexcept : size_(0), mode_(Mode::Near) {}
    // Room for the `count` fields of DataRow field data `body_size` bytes
    // long, each to be set with set_length_word() before it is read.
    FieldTable(std::size_t count, std::size_t body_size) : size_(static_cast<std::uint32_t>(count)) {
        if (count <= kNearCount && body_size <= kNearBody) {
            mode_ = Mode::Near;
        } else if (count <= kWideCount) {
            mode_ = Mode::Wide;
        } else {
            mode_ = Mode::Far;
            u_.far = new std::uint32_t[count];
        }
    }
    // `count` fields given as explicit ranges, every one NULL until set().
    explicit FieldTable(std::size_t count);
    FieldTable(const FieldTable& other);
    FieldTable(FieldTable&& other) noexcept : size_(other.size_), mode_(other.mode_), u_(other.u_) {
        other.size_ = 0;
        other.mode_ = Mode::Near;
    }
    FieldTable& operator=(const FieldTable& other);
    FieldTable& operator=(FieldTable&& other) noexcept;
    ~FieldTable() { release(); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Field `index` (below size()) of a row whose bytes are `body`; none for NULL.
    std::optional<std::string_view> field(const char* body, std::size_t index) const noexcept {
        std::size_t at;
        switch (mode_) {
            case Mode::Near: at = u_.near[index]; break;
            case Mode::Wide: at = u_.wide[index]; break;
            case Mode::Far: at = u_.far[index]; break;
            default: {
                const backend::FieldRange& range = u_.ranges[index];
                if (range.start == kNull) return std::nullopt;
                return std::string_view(body + range.start, range.end - range.start);
            }
        }
        const auto len = load_be<std::int32_t>(body + at);
        if (len < 0) return std::nullopt;
        return std::string_view(body + at + 4, static_cast<std::size_t>(len));
    }

    // For a table of DataRow fields: field `index` has its length word at `at`.
    void set_length_word(std::size_t index, std::size_t at) noexcept {
        switch (mode_) {
            case Mode::Near: u_.near[index] = static_cast<std::uint16_t>(at); break;
            case Mode::Wide: u_.wide[index] = static_cast<std::uint32_t>(at); break;
            case Mode::Far: u_.far[index] = static_cast<std::uint32_t>(at); break;
            default: break;
        }
    }
    // For a table of explicit ranges.
    void set(std::size_t index, const std::optional<backend::FieldRange>& range) noexcept {
        u_.ranges[index] = range ? *range : backend::FieldRange{kNull, kNull};
    }

private:
    enum class Mode : std::uint8_t { Near, Wide, Far, Ranges };
    static constexpr std::size_t kNearCount = 16;
    static constexpr std::size_t kNearBody = 0xFFFF;
    static constexpr std::size_t kWideCount = 8;
    // A body never exceeds 2^31 bytes, so no field starts here.
    static constexpr std::uint32_t kNull = 0xFFFFFFFFu;

    void release() noexcept {
        if (mode_ == Mode::Far) delete[] u_.far;
        if (mode_ == Mode::Ranges) delete[] u_.ranges;
    }

    std::uint32_t size_;
    Mode mode_;
    union Storage {
        std::uint16_t near[kNearCount];
        std::uint32_t wide[kWideCount];
        std::uint32_t* far;
        backend::FieldRange* ranges;
    } u_;
};

class Row {
public:
    // `ranges` has one entry per column of `statement`.
    Row(Statement statement, Bytes body, std::vector<std::optional<backend::FieldRange>> ranges);
    // `fields` has one entry per column of `statement`, each within `body`.
    Row(Statement statement, Bytes body, FieldTable fields) noexcept
        : statement_(std::move(statement)), body_(std::move(body)), fields_(std::move(fields)) {}

    // The row of a DataRow's field data (the body after the field count)
    // announcing `count` fields: kind Parse when the fields do not parse or
    // their number is not the statement's column count.
    static WireResult<Row> from_data_row(const Statement& statement, Bytes fields, std::uint16_t count);

    // Records in `table` (made for this data) the position of each of its
    // size() fields within a DataRow's field data; false when the fields do
    // not parse, which field_error() then describes.
    static bool parse_fields(std::string_view fields, FieldTable& table) noexcept {
        return walk_fields(fields, table.size(),
                           [&table](std::size_t index, std::size_t at) { table.set_length_word(index, at); });
    }
    // Whether DataRow field data hold exactly `count` well-formed fields.
    static bool fields_parse(std::string_view fields, std::size_t count) noexcept {
        return walk_fields(fields, count, [](std::size_t, std::size_t) {});
    }

    // Why the field data of a DataRow announcing `count` fields does not
    // parse; only for data that parse_fields() refused.
    static IoError field_error(std::string_view fields, std::uint16_t count);

    const Statement& statement() const noexcept { return statement_; }
    std::span<const Column> columns() const noexcept { return statement_.columns(); }
    std::size_t len() const noexcept { return fields_.size(); }
    bool empty() const noexcept { return fields_.empty(); }

    // The field's bytes, a view into the row; none for NULL. `index` must be
    // below len().
    std::optional<std::string_view> raw_field(std::size_t index) const noexcept {
        return fields_.field(body_.data(), index);
    }

    // The field read as T. Kind Column (named by the position in decimal)
    // past the last column; kind FromSql with a WrongType cause when T does
    // not accept the column's type, with a WasNull cause for NULL unless T is
    // an optional, or with the decoder's error as cause.
    template <class T>
    WireResult<T> try_get(std::size_t index) const;

private:
    // Walks `count` fields of DataRow field data, calling record(i, at) with
    // the position of field i's length word: whether they parse.
    template <class Record>
    static bool walk_fields(std::string_view fields, std::size_t count, Record&& record) noexcept {
        const char* const base = fields.data();
        const std::size_t size = fields.size();
        std::size_t pos = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (size - pos < 4) return false;
            const auto len = load_be<std::int32_t>(base + pos);
            record(i, pos);
            pos += 4;
            if (len < 0) continue;  // NULL
            if (size - pos < static_cast<std::size_t>(len)) return false;
            pos += static_cast<std::size_t>(len);
        }
        return pos == size;
    }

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
    FieldTable fields_;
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
