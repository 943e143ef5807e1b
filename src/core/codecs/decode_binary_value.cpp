/*
 * Turns one non-NULL binary column value into a DecodedValue by trying, in order, built-in types
 * by OID, OID-like types, the tsvector type by name, the type's kind, and last a text fallback;
 * whatever is left gets a refusal naming the type and its OID. The helpers fixed and as_is wrap
 * each codec's Result: fixed sends the value through a maker and puts "cannot decode <name>: "
 * before a failure, while as_is passes the codec's own message up unchanged. Domains recurse onto
 * their base type, so a domain decodes exactly as its base does.
 */
#include "core/codecs/decode_binary_value.hpp"

#include "core/codecs/array.hpp"
#include "core/codecs/bit_string.hpp"
#include "core/codecs/datetime.hpp"
#include "core/codecs/int_vector.hpp"
#include "core/codecs/json.hpp"
#include "core/codecs/network.hpp"
#include "core/codecs/numeric.hpp"
#include "core/codecs/primitive.hpp"
#include "core/codecs/range.hpp"
#include "core/codecs/system_ids.hpp"
#include "core/codecs/text.hpp"
#include "core/codecs/tsvector.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace zun::core {
namespace {

using Tag = wire::PgTypeKind::Tag;

// For a type named int4 and a reason R this gives "cannot decode int4: R".
std::string cannot_decode(const wire::PgType& type, std::string_view reason) {
    return fmt::format("cannot decode {}: {}", type.name(), reason);
}

// Wraps a fixed decoder's result: its value through `make`, its reason
// behind the type's name.
template <class T, class Make>
Result<DecodedValue, std::string> fixed(const wire::PgType& type, Result<T, std::string> decoded, Make&& make) {
    // The codec's bare reason gains the type's name here; the value is never built.
    if (!decoded) return cannot_decode(type, decoded.error());
    return DecodedValue(make(std::move(decoded).value()));
}

// A decoder whose failure texts are complete already.
template <class T>
Result<DecodedValue, std::string> as_is(Result<T, std::string> decoded) {
    // The message is returned untouched, so the codec must already name what failed.
    if (!decoded) return std::move(decoded).error();
    return DecodedValue(std::move(decoded).value());
}

// int2, int4 and int8 all widen into the 64-bit Int payload, so the caller never sees the wire
// width.
template <class T>
Result<DecodedValue, std::string> integer(const wire::PgType& type, Result<T, std::string> decoded) {
    return fixed(type, std::move(decoded), [](T v) { return DecodedValue::Int{v}; });
}

// Copies the bytes, because a DecodedValue owns its contents while raw is only a view.
DecodedValue::Text owned_text(std::string_view text) { return DecodedValue::Text{std::string(text)}; }

// Built-in types by OID; nothing when the OID is not one of them.
std::optional<Result<DecodedValue, std::string>> decode_builtin(const wire::PgType& type, std::string_view raw) {
    // The optional tells "not a built-in" (nullopt, so the caller tries other routes) from "a
    // built-in whose decoding failed" (an error Result).
    switch (type.oid()) {
        case 16:  // bool
            return fixed(type, decode_bool(raw), [](bool b) { return DecodedValue::Bool{b}; });
        case 17:  // bytea
            // bytea cannot fail: the raw bytes are copied as they stand.
            return DecodedValue(DecodedValue::Bytes{std::string(raw)});
        case 18:  // "char"
            return fixed(type, decode_char(raw), [](std::uint8_t c) { return DecodedValue::Text{char_text(c)}; });
        case 19:    // name
        case 25:    // text
        case 1042:  // bpchar
        case 1043:  // varchar
            // All four text types share the UTF-8 check; a failure reads, for example, "cannot
            // decode varchar: <reason>".
            return fixed(type, utf8_text(raw), owned_text);
        case 20:  // int8
            return integer(type, decode_int8(raw));
        case 21:  // int2
            return integer(type, decode_int2(raw));
        case 23:  // int4
            return integer(type, decode_int4(raw));
        case 22:  // int2vector
        case 30:  // oidvector
            // decode_int_vector_text already yields Text, so identity passes it on; its bare
            // reasons get the type name from fixed.
            return fixed(type, decode_int_vector_text(type, raw), std::identity());
        case 27:  // tid
            return as_is(decode_tid_text(raw));
        case 28:  // xid
        case 29:  // cid
            // The type's name goes to the codec so that its message can say whether an xid or a
            // cid failed.
            return as_is(decode_xid_text(type.name(), raw));
        case 114:  // json
            return fixed(type, parse_json(raw), [](JsonValue v) { return DecodedValue::Json{std::move(v)}; });
        case 142: {  // xml
            auto text = utf8_text(raw);
            // xml writes its own message instead of the "cannot decode" form.
            if (!text) return fmt::format("xml is not UTF-8: {}", text.error());
            return DecodedValue(owned_text(*text));
        }
        case 650:  // cidr
        case 869:  // inet
            return as_is(decode_inet_text(raw));
        case 700:  // float4
            return fixed(type, decode_float4(raw), [](float f) { return DecodedValue::Float{f}; });
        case 701:  // float8
            return fixed(type, decode_float8(raw), [](double d) { return DecodedValue::Float{d}; });
        case 774:  // macaddr8
        case 829:  // macaddr
            return as_is(decode_macaddr_text(raw));
        case 1082:  // date
            return fixed(type, decode_date(raw), std::identity());
        case 1083:  // time
            return fixed(type, decode_time(raw), std::identity());
        case 1114:  // timestamp
            // timestamp and timestamptz share one decoder; only the wrapper, Timestamp or
            // TimestampTz, tells them apart.
            return fixed(type, decode_timestamp(raw),
                         [](const DecodedValue::DateTime& t) { return DecodedValue::Timestamp{t}; });
        case 1184:  // timestamptz
            return fixed(type, decode_timestamp(raw),
                         [](const DecodedValue::DateTime& t) { return DecodedValue::TimestampTz{t}; });
        case 1186:  // interval
            return fixed(type, PgInterval::from_sql(raw), interval_days);
        case 1266:  // timetz
            return as_is(decode_timetz(raw));
        case 1560:  // bit
        case 1562:  // varbit
            return as_is(decode_bit_text(raw));
        case 1700:  // numeric
            return fixed(type, PgNumericText::from_sql(raw),
                         [](PgNumericText n) { return DecodedValue::Numeric{std::move(n.text)}; });
        case 2278:  // void
            // void gives empty text whatever bytes arrive.
            return DecodedValue(DecodedValue::Text{});
        case 2950:  // uuid
            return fixed(type, decode_uuid(raw),
                         [](const std::array<std::uint8_t, 16>& b) { return DecodedValue::Uuid{b}; });
        case 3220:  // pg_lsn
            return as_is(decode_pg_lsn_text(raw));
        case 3802:  // jsonb
            // Unlike json, which is parsed into a tree, jsonb hands on its text unparsed, after
            // from_sql has checked and dropped the version byte.
            return fixed(type, RawJsonText::from_sql(type, raw),
                         [](RawJsonText j) { return DecodedValue::JsonbText{std::string(j.text)}; });
        case 5069:  // xid8
            return as_is(decode_xid8_text(raw));
        default:
            // Unknown OIDs fall through to the caller's later routes.
            return std::nullopt;
    }
}

}  // namespace

Result<DecodedValue, std::string> decode_binary_value(const wire::PgType& type, std::string_view raw) {
    // Built-ins go first, so the OID-like, name and kind checks below only see types the switch
    // did not take.
    if (auto builtin = decode_builtin(type, raw)) return std::move(*builtin);

    if (is_oid_like(type.oid())) {
        // The OID is widened into the signed 64-bit Int.
        return fixed(type, PgOid::from_sql(type, raw),
                     [](PgOid oid) { return DecodedValue::Int{static_cast<std::int64_t>(oid.value)}; });
    }
    // By name: the text-search extension's type may live in any schema.
    if (type.name() == "tsvector") return fixed(type, decode_tsvector(raw), std::identity());

    const wire::PgTypeKind& kind = type.kind();
    switch (kind.tag()) {
        case Tag::Enum: {
            auto label = utf8_text(raw);
            if (!label) return fmt::format("enum label is not UTF-8: {}", label.error());
            // An enum value is its label text.
            return DecodedValue(owned_text(*label));
        }
        case Tag::Array:
            // Elements decode through this same function by the element type, and an element's
            // failure passes up unchanged.
            return as_is(decode_array(*kind.element(), raw));
        case Tag::Range:
            return as_is(decode_range(*kind.subtype(), raw));
        case Tag::Multirange:
            return as_is(decode_multirange(*kind.subtype(), raw));
        case Tag::Domain:
            // The result is the base type's, messages included: a domain over int4 that fails
            // reads "cannot decode int4: ...".
            return decode_binary_value(*kind.base(), raw);
        default:
            break;
    }

    // The fallback reads the value as text and copies it.
    if (is_text_readable(type)) return fixed(type, read_text(type, raw), owned_text);

    // Refused rather than guessed; the OID is named too because names can repeat across schemas.
    return fmt::format("no decoder for Postgres type {} (oid {})", type.name(), type.oid());
}

}  // namespace zun::core
