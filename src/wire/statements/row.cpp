/*
 * Builds rows from DataRow field data and decodes single fields as OIDs, one-byte integers or text
 * views. from_data_row sizes a FieldTable from the field count and body length, and parse_fields
 * records where each field lies. Only when that fails does field_error walk the data again to
 * describe the fault. The FieldTable copy and move members leave each heap block with exactly one
 * owner. Each FromSql specialization pairs a type test, by OID or by extension name, with a
 * decoder that checks the width or strips a version byte.
 */
#include "wire/statements/row.hpp"

#include "common/big_endian.hpp"
#include "wire/errors/io_error.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace zun::wire {

namespace {

// Postgres type OIDs that the accepts() functions compare with PgType::oid().
constexpr std::uint32_t kChar = 18;
constexpr std::uint32_t kName = 19;
constexpr std::uint32_t kText = 25;
constexpr std::uint32_t kOid = 26;
constexpr std::uint32_t kUnknown = 705;
constexpr std::uint32_t kBpchar = 1042;
constexpr std::uint32_t kVarchar = 1043;

// Puts an IoError into the boxed form that the decoders return.
BoxedError boxed(IoError error) { return std::make_unique<IoError>(std::move(error)); }

// A fixed-width field must be exactly that wide.
Result<void, BoxedError> check_width(std::string_view raw, std::size_t width) {
    // Too few bytes count as an early end and too many as bad input: a 3-byte OID gives
    // unexpected_eof, and a 5-byte one gives invalid_input.
    if (raw.size() < width) return boxed(IoError::unexpected_eof("failed to fill whole buffer"));
    if (raw.size() > width) return boxed(IoError::invalid_input("invalid buffer size"));
    return {};
}

// Extension types have no fixed OID; they are known by name.
bool is_ltree_family(const PgType& type) noexcept {
    const auto name = type.name();
    return name == "ltree" || name == "lquery" || name == "ltxtquery";
}

}  // namespace

// ---- FieldTable ----

FieldTable::FieldTable(std::size_t count) : size_(static_cast<std::uint32_t>(count)), mode_(Mode::Ranges) {
    // Every entry starts with start kNull, which field() reports as NULL until set() replaces it.
    u_.ranges = new backend::FieldRange[count];
    for (std::size_t i = 0; i < count; ++i) u_.ranges[i] = backend::FieldRange{kNull, kNull};
}

// Copying u_ carries the inline Near and Wide arrays as they are; the heap modes then get a fresh
// block, so the two tables never free the same array.
FieldTable::FieldTable(const FieldTable& other) : size_(other.size_), mode_(other.mode_), u_(other.u_) {
    if (mode_ == Mode::Far) {
        u_.far = new std::uint32_t[size_];
        std::copy(other.u_.far, other.u_.far + size_, u_.far);
    } else if (mode_ == Mode::Ranges) {
        u_.ranges = new backend::FieldRange[size_];
        std::copy(other.u_.ranges, other.u_.ranges + size_, u_.ranges);
    }
}

FieldTable& FieldTable::operator=(const FieldTable& other) {
    // Builds the copy first, so a failed allocation leaves this table as it was.
    if (this != &other) *this = FieldTable(other);
    return *this;
}

FieldTable& FieldTable::operator=(FieldTable&& other) noexcept {
    if (this != &other) {
        // Frees this table's own block first; the source is left as an empty Near table, whose
        // destructor frees nothing.
        release();
        size_ = std::exchange(other.size_, 0);
        mode_ = std::exchange(other.mode_, Mode::Near);
        u_ = other.u_;
    }
    return *this;
}

// ---- Row ----

Row::Row(Statement statement, Bytes body, std::vector<std::optional<backend::FieldRange>> ranges)
    : statement_(std::move(statement)), body_(std::move(body)), fields_(ranges.size()) {
    // fields_ was built in Ranges mode with ranges.size() entries, so every index here is in
    // range.
    for (std::size_t i = 0; i < ranges.size(); ++i) fields_.set(i, ranges[i]);
}

IoError Row::field_error(std::string_view fields, std::uint16_t count) {
    // Walks the data again with the backend's range iterator only to get its message; the first
    // error it reports is returned.
    backend::DataRowRanges ranges(fields, count);
    std::optional<backend::FieldRange> range;
    for (;;) {
        auto more = ranges.next(range);
        if (!more) return std::move(more).error();
        if (!*more) break;
    }
    // Unreachable for data parse_fields() refused; the same fault in other words.
    return IoError::invalid_input("invalid message length: datarowrange is not empty");
}

WireResult<Row> Row::from_data_row(const Statement& statement, Bytes fields, std::uint16_t count) {
    // For example, 3 fields in 200 bytes fit the inline 16-bit table.
    FieldTable table(count, fields.size());
    if (!parse_fields(fields.view(), table)) return Error::parse(field_error(fields.view(), count));
    // A parse failure is reported before a mismatch in the field count.
    if (count != statement.columns().size())
        return Error::parse(IoError::invalid_data("DataRow field count does not match the number of columns"));
    return Row(statement, std::move(fields), std::move(table));
}

bool FromSql<std::uint32_t>::accepts(const PgType& type) noexcept { return type.oid() == kOid; }

Result<std::uint32_t, BoxedError> FromSql<std::uint32_t>::decode(std::string_view raw) {
    if (auto width = check_width(raw, 4); !width) return std::move(width).error();
    return load_be<std::uint32_t>(raw.data());
}

bool FromSql<std::int8_t>::accepts(const PgType& type) noexcept { return type.oid() == kChar; }

Result<std::int8_t, BoxedError> FromSql<std::int8_t>::decode(std::string_view raw) {
    if (auto width = check_width(raw, 1); !width) return std::move(width).error();
    return static_cast<std::int8_t>(raw[0]);
}

bool FromSql<std::string_view>::accepts(const PgType& type) noexcept {
    switch (type.oid()) {
        case kName:
        case kText:
        case kUnknown:
        case kBpchar:
        case kVarchar:
            return true;
        default:
            // Types with no fixed OID match here by name.
            return type.name() == "citext" || is_ltree_family(type);
    }
}

Result<std::string_view, BoxedError> FromSql<std::string_view>::decode(const PgType& type, std::string_view raw) {
    if (is_ltree_family(type)) {
        // Refuses an empty value or a first byte other than 1 before stripping that byte.
        if (raw.empty() || raw.front() != 1)
            return make_message_error("unsupported " + std::string(type.name()) + " version");
        raw.remove_prefix(1);
    }
    auto text = decode_utf8_text(raw);
    if (!text) return boxed(std::move(text).error());
    return *text;
}

}  // namespace zun::wire
