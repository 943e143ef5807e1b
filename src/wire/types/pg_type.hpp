#pragma once
// Type descriptors. A PgType is either one of PostgreSQL's built-in types,
// answered from a static table without allocation or locking, or a custom
// type described by the catalog lookup and shared by every holder. Both forms
// sit behind the same record layout, so reading a descriptor never branches on
// which form it is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zun::wire {

class PgTypeKind;

namespace detail {
struct PgTypeRecord;
struct BuiltinPgTypes;
}  // namespace detail

class PgType {
public:
    // Only the links between entries of the built-in table may wrap a bare
    // record pointer (a record reached that way must have static storage), so
    // only PgTypeKind can make the key.
    class BuiltinKey {
        constexpr BuiltinKey() noexcept = default;
        friend class PgTypeKind;
    };
    constexpr PgType(BuiltinKey, const detail::PgTypeRecord* record) noexcept : record_(record) {}

    // The built-in descriptor of `oid`, or none when PostgreSQL does not
    // predefine that OID (as far as this driver knows).
    static std::optional<PgType> from_oid(std::uint32_t oid) noexcept;
    // A descriptor of a type that is not built in; copies share one record.
    static PgType create(std::string name, std::uint32_t oid, PgTypeKind kind, std::string schema);

    std::uint32_t oid() const noexcept;
    std::string_view name() const noexcept;
    std::string_view schema() const noexcept;
    const PgTypeKind& kind() const noexcept;
    bool is_builtin() const noexcept { return !owner_; }
    // The name as messages show it: schema-qualified unless the schema is
    // public or pg_catalog, which are on every search path and so go
    // without saying.
    std::string display_name() const;

    // An OID names one type on a server, so two descriptors of the same OID
    // (say, the same custom type looked up on two connections) are equal.
    friend bool operator==(const PgType& a, const PgType& b) noexcept { return a.oid() == b.oid(); }

private:
    PgType(const detail::PgTypeRecord* record, std::shared_ptr<const void> owner) noexcept
        : record_(record), owner_(std::move(owner)) {}

    const detail::PgTypeRecord* record_;
    std::shared_ptr<const void> owner_;  // empty for built-in types
};

// One attribute of a composite type.
struct Field {
    std::string name;
    PgType type;
};

class PgTypeKind {
public:
    enum class Tag : std::uint8_t {
        Simple,
        Enum,
        Pseudo,
        Array,
        Range,
        Multirange,
        Domain,
        Composite,
    };

    static constexpr PgTypeKind simple() noexcept { return PgTypeKind(Tag::Simple); }
    static constexpr PgTypeKind pseudo() noexcept { return PgTypeKind(Tag::Pseudo); }
    static PgTypeKind enumeration(std::vector<std::string> labels) {
        return PgTypeKind(Tag::Enum, Payload(std::in_place_index<2>, std::move(labels)));
    }
    static PgTypeKind array(PgType element) { return with_type(Tag::Array, std::move(element)); }
    static PgTypeKind range(PgType subtype) { return with_type(Tag::Range, std::move(subtype)); }
    // A multirange carries the subtype of its ranges: that is what decoding
    // each of its ranges needs.
    static PgTypeKind multirange(PgType subtype) { return with_type(Tag::Multirange, std::move(subtype)); }
    static PgTypeKind domain(PgType base) { return with_type(Tag::Domain, std::move(base)); }
    static PgTypeKind composite(std::vector<Field> fields) {
        return PgTypeKind(Tag::Composite, Payload(std::in_place_index<3>, std::move(fields)));
    }

    Tag tag() const noexcept { return tag_; }

    // The payloads; each is null (or empty) unless the tag is the one named.
    const PgType* element() const noexcept { return tag_ == Tag::Array ? linked() : nullptr; }
    // Range and Multirange.
    const PgType* subtype() const noexcept {
        return tag_ == Tag::Range || tag_ == Tag::Multirange ? linked() : nullptr;
    }
    const PgType* base() const noexcept { return tag_ == Tag::Domain ? linked() : nullptr; }
    std::span<const std::string> labels() const noexcept {
        auto* labels = std::get_if<2>(&payload_);
        return labels ? std::span<const std::string>(*labels) : std::span<const std::string>();
    }
    std::span<const Field> fields() const noexcept {
        auto* fields = std::get_if<3>(&payload_);
        return fields ? std::span<const Field>(*fields) : std::span<const Field>();
    }

private:
    friend struct detail::BuiltinPgTypes;
    using Payload = std::variant<std::monostate, PgType, std::vector<std::string>, std::vector<Field>>;

    constexpr explicit PgTypeKind(Tag tag) noexcept : tag_(tag) {}
    // Only for links between entries of the built-in table, built at compile
    // time: the linked record must have static storage.
    constexpr PgTypeKind(Tag tag, const detail::PgTypeRecord& linked) noexcept
        : tag_(tag), payload_(std::in_place_index<1>, PgType::BuiltinKey(), &linked) {}

    PgTypeKind(Tag tag, Payload payload) noexcept : tag_(tag), payload_(std::move(payload)) {}
    static PgTypeKind with_type(Tag tag, PgType type) {
        return PgTypeKind(tag, Payload(std::in_place_index<1>, std::move(type)));
    }
    const PgType* linked() const noexcept { return std::get_if<1>(&payload_); }

    Tag tag_;
    Payload payload_;
};

namespace detail {

// What every descriptor points at. For a custom type the views refer to
// strings owned by the same heap block, which never moves.
struct PgTypeRecord {
    std::uint32_t oid;
    std::string_view name;
    std::string_view schema;
    PgTypeKind kind;
};

// The table is built at compile time. clang (the fuzz build) cannot yet
// evaluate libstdc++'s std::variant constructor in a constant expression, so
// there the table is filled before main() instead; nothing reads it during
// static initialisation.
#if defined(__clang__)
#define ZUN_CATALOGUE_CONSTINIT
#else
#define ZUN_CATALOGUE_CONSTINIT constinit
#endif

// The built-in catalogue (generated). Entries are sorted by OID, and the OIDs
// are repeated in a dense array of their own so that a look-up touches few
// cache lines.
struct BuiltinPgTypes {
    static constexpr std::size_t count = 185;

    // Never destroyed: a thread still decoding while the process exits must
    // not find the table torn down under it.
    union Slot {
        PgTypeRecord record;
        constexpr Slot(std::uint32_t oid, std::string_view name, PgTypeKind::Tag tag) noexcept
            : record{oid, name, "pg_catalog", PgTypeKind(tag)} {}
        constexpr Slot(std::uint32_t oid, std::string_view name, PgTypeKind::Tag tag,
                       const Slot& linked) noexcept
            : record{oid, name, "pg_catalog", PgTypeKind(tag, linked.record)} {}
        constexpr ~Slot() {}
    };

    static const std::uint32_t oids[count];
    static const Slot slots[count];
};

}  // namespace detail

inline std::uint32_t PgType::oid() const noexcept { return record_->oid; }
inline std::string_view PgType::name() const noexcept { return record_->name; }
inline std::string_view PgType::schema() const noexcept { return record_->schema; }
inline const PgTypeKind& PgType::kind() const noexcept { return record_->kind; }

}  // namespace zun::wire
