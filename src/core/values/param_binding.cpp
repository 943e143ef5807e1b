/*
 * Turns one Python-side ParamValue into a query parameter's bytes for a server type. encode_param
 * peels one base-type level, then encode_resolved picks the path: unknown-typed lists go out as
 * text array literals, lists that need an array type are refused for non-array types, int2vector
 * and oidvector use blank-separated text, and everything else goes through the Encoder visitor.
 * param_format reports the format code (0 text, 1 binary) through the same format_for, so the two
 * must agree for every value and type pair. Text-format output holding a NUL is refused after
 * encoding.
 */
#include "core/values/param_binding.hpp"

#include "common/decimal.hpp"
#include "common/quote.hpp"
#include "common/unicode_trim.hpp"
#include "core/codecs/civil_time.hpp"
#include "core/codecs/float_text.hpp"
#include "core/codecs/json_value.hpp"
#include "core/codecs/numeric.hpp"
#include "core/codecs/uuid_text.hpp"
#include "core/values/param_value.hpp"
#include "wire/errors/wrong_type.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <type_traits>
#include <vector>

namespace zun::core {

using wire::IsNull;
using wire::PgType;
using wire::PgTypeKind;
using wire::ToSqlResult;

namespace {

// Built-in type OIDs the binder tells apart.
namespace oid {
// The *Array constants are compared with an array type's own OID (in is_client_coerced_text_array
// and the TextArray encoder), not with an element's OID.
constexpr std::uint32_t kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21,
                        kInt2Vector = 22, kInt4 = 23, kRegproc = 24, kText = 25, kOid = 26, kOidVector = 30,
                        kJson = 114, kXml = 142, kJsonArray = 199, kFloat4 = 700, kFloat8 = 701, kUnknown = 705,
                        kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTimestamp = 1114, kTimestampArray = 1115,
                        kDateArray = 1182, kTimestamptz = 1184, kTimestamptzArray = 1185, kNumeric = 1700,
                        kRefcursor = 1790, kRegprocedure = 2202, kRegoper = 2203, kRegoperator = 2204,
                        kRegclass = 2205, kRegtype = 2206, kUuid = 2950, kUuidArray = 2951, kRegconfig = 3734,
                        kRegdictionary = 3769, kJsonb = 3802, kJsonbArray = 3807, kRegnamespace = 4089,
                        kRegrole = 4096, kRegcollation = 4191;
}  // namespace oid

// Reported by put_array and the NullArray encoder when a count or element length exceeds
// kMaxLength, and by put_timestamp when the microsecond count cannot be formed.
constexpr std::string_view kTooLarge = "value too large to transmit";
// The wire's element counts and lengths are signed 32-bit, so anything above this is refused
// before the int32 casts could wrap.
constexpr std::int64_t kMaxLength = std::numeric_limits<std::int32_t>::max();

using Kind = ParamValue::Kind;

// Peels one level only: for a type with a base the base comes back, otherwise the type itself. A
// base that has its own base keeps its own OID, which then matches none of the built-in cases
// below.
const PgType& resolve_one_domain(const PgType& type) noexcept {
    const PgType* base = type.kind().base();
    return base ? *base : type;
}

bool is_array_type(const PgType& type) noexcept { return type.kind().tag() == PgTypeKind::Tag::Array; }

// Targets that take a scalar as its plain text bytes. Unlike is_text_like_type it includes unknown
// and leaves out name, char, json and enums.
bool is_text_family(const PgType& type) noexcept {
    switch (type.oid()) {
        case oid::kText:
        case oid::kVarchar:
        case oid::kBpchar:
        case oid::kUnknown: return true;
        default: return false;
    }
}

// These two take their value in text format: format_for returns 0 for them and encode_vector
// builds the text.
bool is_vector_type(const PgType& type) noexcept {
    return type.oid() == oid::kInt2Vector || type.oid() == oid::kOidVector;
}

// Array types whose text elements are parsed here rather than by the server.
bool is_client_coerced_text_array(const PgType& type) noexcept {
    // For these, format_for keeps a TextArray in binary even though the element type is not
    // text-like, because the Encoder parses the elements itself.
    switch (type.oid()) {
        case oid::kTimestampArray:
        case oid::kDateArray:
        case oid::kTimestamptzArray:
        case oid::kUuidArray:
        case oid::kJsonArray:
        case oid::kJsonbArray: return true;
        default: return false;
    }
}

// The list variants that only an array type can take; BytesArray and
// ArrayLiteral are left to their own rows.
bool needs_array_type(Kind kind) noexcept {
    switch (kind) {
        case Kind::Int8Array:
        case Kind::FloatArray:
        case Kind::TextArray:
        case Kind::BoolArray:
        case Kind::UuidArray:
        case Kind::TimestampTzArray:
        case Kind::DateArray:
        case Kind::JsonArray:
        case Kind::NumericArray:
        case Kind::NullArray: return true;
        default: return false;
    }
}

// Relies on every list kind being declared at or after Int8Array in Kind. A scalar kind added
// after it would be treated as a list by format_for and encode_resolved.
bool is_list_kind(Kind kind) noexcept { return kind >= Kind::Int8Array; }

// Message-only error, as opposed to the typed WrongType that wrong_type builds.
ToSqlResult fail(std::string message) { return make_message_error(std::move(message)); }

// How a value is named when its type refuses it.
std::string_view value_noun(Kind kind) noexcept {
    switch (kind) {
        case Kind::Null: return "None";
        case Kind::Bool: return "a bool";
        case Kind::Int: return "an int";
        case Kind::Float: return "a float";
        case Kind::Text: return "a str";
        case Kind::Bytes: return "bytes";
        case Kind::Json: return "a JSON value";
        case Kind::Timestamp: return "an aware datetime";
        case Kind::NaiveTimestamp: return "a naive datetime";
        case Kind::Date: return "a date";
        case Kind::Uuid: return "a UUID";
        case Kind::Numeric: return "a Decimal";
        case Kind::Int8Array: return "a list of ints";
        case Kind::FloatArray: return "a list of floats";
        case Kind::TextArray: return "a list of str";
        case Kind::BoolArray: return "a list of bools";
        case Kind::UuidArray: return "a list of UUIDs";
        case Kind::TimestampTzArray: return "a list of datetimes";
        case Kind::DateArray: return "a list of dates";
        case Kind::JsonArray: return "a list of JSON values";
        case Kind::NumericArray: return "a list of Decimals";
        case Kind::BytesArray: return "a list of bytes";
        case Kind::ArrayLiteral: return "a nested list";
        case Kind::NullArray: return "a list of None";
    }
    // Reached only for a Kind value outside the listed enumerators, since the switch has no
    // default.
    return "a value";
}

// The error carries the target type and the value's noun. For example, a Bool against int4 names
// int4 and "a bool".
ToSqlResult wrong_type(const PgType& type, Kind kind) {
    return BoxedError(std::make_unique<wire::WrongType>(type, std::string(value_noun(kind))));
}

// How int2vector and oidvector name the values they refuse.
std::string_view vector_refusal_noun(Kind kind) noexcept {
    // Both datetime kinds share one noun, and most list kinds collapse to "a list". Int, Text,
    // Int8Array, TextArray and NullArray never get here, because encode_vector accepts them.
    switch (kind) {
        case Kind::Timestamp:
        case Kind::NaiveTimestamp: return "a datetime";
        case Kind::FloatArray:
        case Kind::BoolArray:
        case Kind::UuidArray:
        case Kind::TimestampTzArray:
        case Kind::DateArray:
        case Kind::JsonArray:
        case Kind::NumericArray: return "a list";
        default: return value_noun(kind);
    }
}

// Used wherever bytes will be read by the server as text; such bytes holding a NUL are refused
// with kTextNulMessage.
bool contains_nul(std::string_view bytes) noexcept { return bytes.find('\0') != std::string_view::npos; }

// ---- fixed-width binary forms -------------------------------------------

void put_i64(BytesMut& out, std::int64_t v) {
    // The unsigned cast keeps the two's-complement bits. The high word is written first, then the
    // low word, so -1 becomes eight 0xff bytes.
    const auto u = static_cast<std::uint64_t>(v);
    out.put_u32(static_cast<std::uint32_t>(u >> 32));
    out.put_u32(static_cast<std::uint32_t>(u));
}
// float8 in binary is the double's IEEE bit pattern sent as a 64-bit integer; float4 is the
// float's bits as 32.
void put_f64(BytesMut& out, double v) { put_i64(out, std::bit_cast<std::int64_t>(v)); }
void put_f32(BytesMut& out, float v) { out.put_u32(std::bit_cast<std::uint32_t>(v)); }

std::string decimal_text(std::int64_t v) { return fmt::format("{}", v); }

// Standalone text of a double, for text targets and for building numeric from a float.
std::string float_text(double v) {
    std::string text;
    append_float_text(text, v);
    return text;
}

// The double as single precision; a finite double beyond the float range is
// refused rather than stored as an infinity, as the server's own cast does.
Result<float, std::string> narrow_to_float4(double v) {
    // E.g. 1e39 narrows to infinity and is refused, while an actual infinity or NaN passes
    // through. Values too small for a float become zero or a subnormal and are kept.
    const auto f = static_cast<float>(v);
    if (std::isinf(f) && !std::isinf(v)) return fmt::format("float {} out of range for real (float4)", v);
    return f;
}

// Any type other than the three integer types is taken as oid-like, hence the unsigned 32-bit
// range in the message.
std::string int_range_message(std::string_view number, const PgType& type) {
    switch (type.oid()) {
        case oid::kInt8: return fmt::format("integer {} out of range for bigint (int8)", number);
        case oid::kInt4: return fmt::format("integer {} out of range for integer (int4)", number);
        case oid::kInt2: return fmt::format("integer {} out of range for smallint (int2)", number);
        default: return fmt::format("integer {} out of range for {} (0..=4294967295)", number, type.name());
    }
}

// Timestamps travel as microseconds from 2000-01-01 00:00:00.
Result<void, std::string> put_timestamp(BytesMut& out, const CivilDateTime& value) {
    // A falsy result from micros_since_2000 means the count cannot be carried, and it is refused
    // as too large.
    const auto micros = value.micros_since_2000();
    if (!micros) return std::string(kTooLarge);
    put_i64(out, *micros);
    return {};
}

void put_date(BytesMut& out, const CivilDate& date) {
    // Every CivilDate lies within a few hundred thousand years of 2000.
    out.put_i32(static_cast<std::int32_t>(date.days_since_2000()));
}

// The 16 bytes as stored, without a length of their own.
void put_uuid(BytesMut& out, const UuidBytes& uuid) {
    out.put_bytes({reinterpret_cast<const char*>(uuid.data()), uuid.size()});
}

// PgNumericBin writes into a scratch string first, so a failed conversion leaves out unchanged.
Result<void, std::string> put_numeric(BytesMut& out, std::string_view text) {
    std::string bytes;
    auto written = PgNumericBin{text}.to_sql(bytes);
    if (!written) return std::move(written).error();
    out.put_bytes(bytes);
    return {};
}

// Text and json targets get the compact JSON text. jsonb gets the same text after the version byte
// 1.
void put_json(BytesMut& out, const JsonValue& value, bool jsonb) {
    std::string text;
    if (jsonb) text.push_back('\1');  // the jsonb binary format's version
    append_json_compact(text, value);
    out.put_bytes(text);
}

// ---- binary arrays --------------------------------------------------------

// One-dimensional array in the server's array wire format: ndim 1, the
// has-null flag, the element OID, the length and lower bound 1, then each
// element as its length (-1 for NULL) and its bytes from `write`.
template <class T, class Write>
ToSqlResult put_array(BytesMut& out, std::uint32_t element_oid, const std::vector<std::optional<T>>& values,
                      Write&& write) {
    // Checked first so the int32 count cast below cannot wrap.
    if (values.size() > static_cast<std::size_t>(kMaxLength)) return fail(std::string(kTooLarge));
    // The header's has-null flag precedes the elements, so it is computed in a pass of its own: it
    // is 1 when any element is None.
    const bool has_null = std::any_of(values.begin(), values.end(), [](const auto& v) { return !v.has_value(); });
    // Header: ndim 1, has-null, element OID, element count, lower bound 1.
    out.put_i32(1);
    out.put_i32(has_null ? 1 : 0);
    out.put_u32(element_oid);
    out.put_i32(static_cast<std::int32_t>(values.size()));
    out.put_i32(1);
    for (const auto& value : values) {
        if (!value) {
            out.put_i32(-1);
            continue;
        }
        // Writes a zero length slot, then the element, then patches the slot with the bytes
        // actually written. An int8 element gives 8 and a uuid gives 16.
        const std::size_t at = out.size();
        out.put_i32(0);
        Result<void, std::string> written = write(*value);
        // An element failure returns at once; the header and earlier elements are already in out.
        if (!written) return fail(std::move(written).error());
        const std::size_t length = out.size() - at - 4;
        if (length > static_cast<std::size_t>(kMaxLength)) return fail(std::string(kTooLarge));
        out.set_i32_at(at, static_cast<std::int32_t>(length));
    }
    return IsNull::No;
}

// A text element as the bytes of a text-typed element (json with the jsonb
// version byte in front when `jsonb`).
Result<void, std::string> put_text_element(BytesMut& out, std::string_view text, bool jsonb) {
    // The NUL check comes before any byte, including the jsonb version byte, is written.
    if (contains_nul(text)) return std::string(kTextNulMessage);
    if (jsonb) out.put_u8(1);
    out.put_bytes(text);
    return {};
}

// Range-checks every non-null element against low..high before put_array writes the header. Each
// element is then narrowed and written by `put`. range_message is the fixed refusal text.
template <class Narrow>
ToSqlResult put_int_array(BytesMut& out, const std::vector<std::optional<std::int64_t>>& values,
                          std::uint32_t element_oid, std::int64_t low, std::int64_t high,
                          std::string_view range_message, Narrow&& put) {
    // Checked before the header goes out: a refused list leaves no bytes.
    for (const auto& v : values) {
        if (v && (*v < low || *v > high)) return fail(std::string(range_message));
    }
    return put_array(out, element_oid, values, [&](std::int64_t v) -> Result<void, std::string> {
        put(v);
        return {};
    });
}

// Integers for int2[] and int4[].
ToSqlResult bind_int_array(BytesMut& out, const std::vector<std::optional<std::int64_t>>& values,
                           const PgType& element) {
    // Only int2 and int4 elements reach this. int2 elements take 2 bytes each and int4 elements 4;
    // the limits come from the matching integer type.
    if (element.oid() == oid::kInt2) {
        return put_int_array(out, values, element.oid(), std::numeric_limits<std::int16_t>::min(),
                             std::numeric_limits<std::int16_t>::max(), "integer out of range for smallint[] (int2)",
                             [&](std::int64_t v) { out.put_i16(static_cast<std::int16_t>(v)); });
    }
    return put_int_array(out, values, element.oid(), std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max(), "integer out of range for integer[] (int4)",
                         [&](std::int64_t v) { out.put_i32(static_cast<std::int32_t>(v)); });
}

// OID elements are unsigned 32-bit. A -1 or a 4294967296 is refused with the element type's name
// and the range 0..=4294967295 before anything is written.
ToSqlResult bind_oid_array(BytesMut& out, const std::vector<std::optional<std::int64_t>>& values,
                           const PgType& element) {
    for (const auto& v : values) {
        if (v && (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max())) {
            return fail(int_range_message(decimal_text(*v), element));
        }
    }
    return put_array(out, element.oid(), values, [&](std::int64_t v) -> Result<void, std::string> {
        out.put_u32(static_cast<std::uint32_t>(v));
        return {};
    });
}

// ---- list elements parsed from text ----------------------------------------

template <class T>
using Coerced = Result<std::vector<std::optional<T>>, std::string>;

// Parses each string into T and keeps None as an empty slot. The first failure aborts the whole
// list, so the caller writes nothing for it.
template <class T, class Parse>
Coerced<T> coerce_text_array(const std::vector<std::optional<std::string>>& texts, Parse&& parse) {
    std::vector<std::optional<T>> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
        if (!text) {
            out.emplace_back();
            continue;
        }
        Result<T, std::string> parsed = parse(*text);
        if (!parsed) return std::move(parsed).error();
        out.emplace_back(std::move(parsed).value());
    }
    return out;
}

Result<UuidBytes, std::string> coerce_uuid(std::string_view text) {
    auto parsed = parse_uuid(text);
    if (!parsed) return fmt::format("invalid UUID in text[]→uuid[] coercion: {}", parsed.error().message);
    return *parsed;
}

// RFC 3339 (its UTC wall-clock time), then the two naive forms as written.
Result<CivilDateTime, std::string> coerce_timestamp(std::string_view text) {
    // The input is trimmed, then tried as RFC 3339 (offset applied), then as a 'T'-separated naive
    // form, then as a space-separated one. Only the last attempt's error is reported.
    const std::string_view trimmed = trim_unicode_white_space(text);
    if (auto utc = parse_rfc3339(trimmed)) return *utc;
    if (auto naive = parse_naive_datetime(trimmed, 'T')) return *naive;
    auto naive = parse_naive_datetime(trimmed, ' ');
    if (!naive) return fmt::format("invalid timestamp in text[]→timestamp[] coercion: {}", describe(naive.error()));
    return *naive;
}

// Unlike coerce_timestamp, there is no trimming and no naive form: each timestamptz element must
// parse as RFC 3339.
Result<CivilDateTime, std::string> coerce_timestamptz(std::string_view text) {
    auto utc = parse_rfc3339(text);
    if (!utc) return fmt::format("invalid timestamp in text[]→timestamptz[] coercion: {}", describe(utc.error()));
    return *utc;
}

Result<CivilDate, std::string> coerce_date(std::string_view text) {
    auto date = parse_date(trim_unicode_white_space(text));
    if (!date) return fmt::format("invalid date in text[]→date[] coercion: {}", describe(date.error()));
    return *date;
}

// True when `text` is an optional sign and digits whose value fits a signed
// 128-bit integer.
bool is_i128_number(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    // Accumulated toward the negative end, which is one larger.
    constexpr __int128 kMin = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
    __int128 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        // Overflow guard before multiplying: value * 10 - digit must stay at or above kMin. Both
        // sides are negative, so the truncating division rounds toward zero.
        if (value < (kMin + (c - '0')) / 10) return false;
        value = value * 10 - (c - '0');
    }
    // The digits of 2^127 land exactly on kMin. That is valid only with a minus sign; unsigned or
    // with '+' it is one above the largest value.
    return negative || value != kMin;
}

// An OID element must be a number: names such as table names would need the
// server to resolve them, and array elements go in binary.
Result<std::uint32_t, std::string> coerce_oid(std::string_view text, const PgType& element) {
    const std::string_view trimmed = trim_unicode_white_space(text);
    // A plain unsigned 32-bit number is accepted. Other integers within 128 bits, e.g. -1 or
    // 4294967296, get the range message. Anything else, e.g. a table name, gets the
    // name-resolution message.
    if (const auto value = parse_unsigned<std::uint32_t>(trimmed)) return *value;
    if (is_i128_number(trimmed)) return fmt::format("{} out of range for {} (0..=4294967295)", trimmed, element.name());
    // The message quotes the untrimmed element.
    return fmt::format(
        "cannot bind {} as a {} element: array elements are encoded in binary, so an object name cannot be "
        "resolved client-side. Pass numeric oids.",
        debug_quote(text), element.name());
}

// ---- text forms -----------------------------------------------------------

void append_quoted_element(std::string& out, std::string_view text) {
    // Always quoted, with '"' and '\' each escaped. For example, the element say"hi becomes
    // "say\"hi", and an element NULL stays a string.
    out.push_back('"');
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

// Builds a one-dimensional literal. None becomes bare NULL; anything else is rendered into a
// reused scratch string and then quoted. For example, ints [1, None] give {"1",NULL}, and an empty
// list gives {}.
template <class T, class Render>
std::string array_literal(const std::vector<std::optional<T>>& values, Render&& render) {
    std::string out = "{";
    std::string element;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (!values[i]) {
            out += "NULL";
            continue;
        }
        element.clear();
        render(element, *values[i]);
        append_quoted_element(out, element);
    }
    out.push_back('}');
    return out;
}

// Hex bytea text: \x, then two lowercase digits per byte. Bytes 00 and ff give \x00ff;
// array_literal later escapes that backslash.
void append_bytea_hex(std::string& out, std::string_view bytes) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
}

// int2vector and oidvector in their text form: numbers separated by blanks.
ToSqlResult encode_vector(const ParamValue& value, const PgType& type, BytesMut& out) {
    // The whole text is built first and written once. Elements are blank-separated and None
    // elements become NULL; for example, [3, None, 2] gives "3 NULL 2".
    std::string text;
    const auto join = [&text](const auto& values, auto&& render) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) text.push_back(' ');
            if (values[i]) {
                render(*values[i]);
            } else {
                text += "NULL";
            }
        }
    };
    switch (value.kind()) {
        // A None value is a NULL parameter, not an empty vector.
        case Kind::Null: return IsNull::Yes;
        case Kind::Int: text = decimal_text(value.get_if<ParamValue::Int>()->value); break;
        // A str is sent as written, e.g. "3 2", with no check here; the server parses it.
        case Kind::Text: text = value.get_if<ParamValue::Text>()->value; break;
        case Kind::Int8Array:
            join(value.get_if<ParamValue::Int8Array>()->values, [&](std::int64_t v) { text += decimal_text(v); });
            break;
        case Kind::TextArray:
            join(value.get_if<ParamValue::TextArray>()->values, [&](const std::string& v) { text += v; });
            break;
        // count Nones give NULL repeated: 2 gives "NULL NULL", and 0 gives an empty string.
        case Kind::NullArray:
            for (std::size_t i = 0; i < value.get_if<ParamValue::NullArray>()->count; ++i) {
                text += i > 0 ? " NULL" : "NULL";
            }
            break;
        default:
            return fail(fmt::format("cannot bind {} to {}: pass the text form (\"3 2\"), a list of ints, or None",
                                    vector_refusal_noun(value.kind()), type.name()));
    }
    out.put_bytes(text);
    return IsNull::No;
}

// Integer text beyond 64 bits reaches the binder as Numeric. For an integer
// target that is an out-of-range integer, not a Decimal of the wrong type.
std::optional<std::string> oversized_integer(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Only an optional sign followed by digits qualifies. "1.5" or "1e3" returns nothing, so the
    // caller ends in the generic Decimal refusal.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    // from_chars accepts '-' but not '+', so a leading plus is skipped. Text that fits int64 is
    // not oversized and returns nothing; "99999999999999999999" overflows and is returned for the
    // range message.
    const char* first = text.data() + (text.front() == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return std::nullopt;
    return std::string(text);
}

// ---- one value for one resolved type --------------------------------------

class Encoder {
public:
    // Visitor over ParamValue's variant: each overload writes one value for type_ into out_ or
    // refuses. It holds references only, and encode_resolved builds it as a temporary for one
    // visit.
    Encoder(const PgType& type, BytesMut& out) noexcept : type_(type), out_(out) {}

    // Nothing is written; the parameter is sent as NULL.
    ToSqlResult operator()(const ParamValue::Null&) const { return IsNull::Yes; }

    ToSqlResult operator()(const ParamValue::Bool& v) const {
        // Text-family targets get "true" or "false"; bool gets the single byte 1 or 0.
        if (is_text_family(type_)) return text(v.value ? "true" : "false");
        if (is(oid::kBool)) {
            out_.put_u8(v.value ? 1 : 0);
            return IsNull::No;
        }
        return wrong_type(type_, Kind::Bool);
    }

    ToSqlResult operator()(const ParamValue::Int& v) const {
        const std::int64_t n = v.value;
        // name also takes an int as its decimal text, although is_text_family leaves name out.
        if (is_text_family(type_) || is(oid::kName)) return text(decimal_text(n));
        switch (type_.oid()) {
            case oid::kInt8: put_i64(out_, n); return IsNull::No;
            case oid::kInt4:
                // For example, 2147483648 against int4 is refused with the int4 range message
                // before anything is written.
                if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
                    return fail(int_range_message(decimal_text(n), type_));
                }
                out_.put_i32(static_cast<std::int32_t>(n));
                return IsNull::No;
            case oid::kInt2:
                if (n < std::numeric_limits<std::int16_t>::min() || n > std::numeric_limits<std::int16_t>::max()) {
                    return fail(int_range_message(decimal_text(n), type_));
                }
                out_.put_i16(static_cast<std::int16_t>(n));
                return IsNull::No;
            // The double conversion is exact only up to 2^53 in magnitude; larger integers are
            // rounded.
            case oid::kFloat8: put_f64(out_, static_cast<double>(n)); return IsNull::No;
            // One rounding, straight from the integer (not through a double).
            case oid::kFloat4: put_f32(out_, static_cast<float>(n)); return IsNull::No;
            // numeric is built from the integer's decimal text through PgNumericBin.
            case oid::kNumeric: return written(put_numeric(out_, decimal_text(n)));
            default: break;
        }
        // oid and the reg* types take 4 unsigned bytes; negatives and values above 4294967295 are
        // refused.
        if (is_oid_like_type(type_)) {
            if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) {
                return fail(int_range_message(decimal_text(n), type_));
            }
            out_.put_u32(static_cast<std::uint32_t>(n));
            return IsNull::No;
        }
        return wrong_type(type_, Kind::Int);
    }

    ToSqlResult operator()(const ParamValue::Float& v) const {
        if (is_text_family(type_)) return text(float_text(v.value));
        switch (type_.oid()) {
            case oid::kFloat8: put_f64(out_, v.value); return IsNull::No;
            case oid::kFloat4: {
                // Narrowing can refuse a finite value beyond the float range; see
                // narrow_to_float4.
                auto f = narrow_to_float4(v.value);
                if (!f) return fail(std::move(f).error());
                put_f32(out_, *f);
                return IsNull::No;
            }
            // numeric is built from the float's text form rather than its exact binary value.
            case oid::kNumeric: return written(put_numeric(out_, float_text(v.value)));
            default: return wrong_type(type_, Kind::Float);
        }
    }

    // A str is written as its bytes for any target. format_for sends it in text format, so the
    // server parses it, and encode_param refuses it if it holds a NUL.
    ToSqlResult operator()(const ParamValue::Text& v) const { return text(v.value); }

    ToSqlResult operator()(const ParamValue::Bytes& v) const {
        // Under unknown, bytes are treated like text: a NUL is refused here and otherwise the
        // bytes go through unchanged.
        if (is(oid::kUnknown)) {
            // The server reads an unknown-typed value as text even in binary.
            if (contains_nul(v.value)) return fail(std::string(kTextNulMessage));
            return text(v.value);
        }
        // bytea in binary is the raw bytes.
        if (is(oid::kBytea)) return text(v.value);
        return wrong_type(type_, Kind::Bytes);
    }

    ToSqlResult operator()(const ParamValue::Json& v) const {
        // Text-family targets and json get plain compact JSON; only jsonb adds the version byte.
        if (is_text_family(type_) || is(oid::kJson) || is(oid::kJsonb)) {
            put_json(out_, v.value, is(oid::kJsonb));
            return IsNull::No;
        }
        return wrong_type(type_, Kind::Json);
    }

    ToSqlResult operator()(const ParamValue::Timestamp& v) const {
        // Text targets get the instant as RFC 3339 text in UTC.
        if (is_text_family(type_)) {
            std::string s;
            append_rfc3339_utc_text(s, v.utc);
            return text(s);
        }
        // For timestamp without zone the UTC wall-clock time is stored.
        if (is(oid::kTimestamptz) || is(oid::kTimestamp)) return written(put_timestamp(out_, v.utc));
        return wrong_type(type_, Kind::Timestamp);
    }

    ToSqlResult operator()(const ParamValue::NaiveTimestamp& v) const {
        if (is_text_family(type_)) {
            std::string s;
            append_naive_datetime_text(s, v.value);
            return text(s);
        }
        // For timestamptz the wall-clock time is taken as UTC.
        if (is(oid::kTimestamp) || is(oid::kTimestamptz)) return written(put_timestamp(out_, v.value));
        return wrong_type(type_, Kind::NaiveTimestamp);
    }

    // date in binary is a signed 32-bit day count from put_date.
    ToSqlResult operator()(const ParamValue::Date& v) const {
        if (is_text_family(type_)) {
            std::string s;
            append_date_text(s, v.value);
            return text(s);
        }
        if (is(oid::kDate)) {
            put_date(out_, v.value);
            return IsNull::No;
        }
        return wrong_type(type_, Kind::Date);
    }

    ToSqlResult operator()(const ParamValue::Uuid& v) const {
        if (is_text_family(type_)) {
            std::string s;
            append_uuid_text(s, v.value);
            return text(s);
        }
        if (is(oid::kUuid)) {
            put_uuid(out_, v.value);
            return IsNull::No;
        }
        return wrong_type(type_, Kind::Uuid);
    }

    ToSqlResult operator()(const ParamValue::Numeric& v) const {
        if (is_text_family(type_)) {
            // Text targets get the canonical Decimal text, and canonicalisation may itself refuse.
            auto canonical = canonical_numeric_text(v.text);
            if (!canonical) return fail(std::move(canonical).error());
            return text(canonical->text);
        }
        switch (type_.oid()) {
            case oid::kNumeric: return written(put_numeric(out_, v.text));
            case oid::kFloat8: {
                // parse_numeric_param refuses values beyond the double range and gives NaN for nan
                // or snan.
                auto d = parse_numeric_param(v.text);
                if (!d) return fail(std::move(d).error());
                put_f64(out_, *d);
                return IsNull::No;
            }
            case oid::kFloat4: {
                auto d = parse_numeric_param(v.text);
                if (!d) return fail(std::move(d).error());
                const auto f = static_cast<float>(*d);
                // Same rule as narrow_to_float4, but the message quotes the Decimal's own text.
                if (std::isinf(f) && !std::isinf(*d)) {
                    return fail(fmt::format("Decimal {} out of range for real (float4)", debug_quote(v.text)));
                }
                put_f32(out_, f);
                return IsNull::No;
            }
            // A Decimal against an integer type means integer text too large for int64 and is
            // reported as a range error. Other Decimal text falls through to the refusal below.
            case oid::kInt8:
            case oid::kInt4:
            case oid::kInt2:
                if (auto number = oversized_integer(v.text)) return fail(int_range_message(*number, type_));
                break;
            default:
                if (!is_oid_like_type(type_)) break;
                if (auto number = oversized_integer(v.text)) return fail(int_range_message(*number, type_));
                break;
        }
        // Reached for any non-numeric target, and for an integer or oid-like target when the text
        // is not a plain integer.
        return fail(fmt::format("cannot bind a Decimal to non-numeric type {}", type_.display_name()));
    }

    // Written as given; format_for sends it in text format, so the server parses the literal.
    ToSqlResult operator()(const ParamValue::ArrayLiteral& v) const { return text(v.text); }

    // ---- lists (the type is an array from here on) ----

    ToSqlResult operator()(const ParamValue::Int8Array& v) const {
        // Dispatch on the element: int2 and int4 are range-checked then narrowed, oid-like types
        // go as unsigned 32-bit, int8 is written as is, and any other element is refused.
        const PgType& element = element_type();
        if (element.oid() == oid::kInt2 || element.oid() == oid::kInt4) return bind_int_array(out_, v.values, element);
        if (is_oid_like_type(element)) return bind_oid_array(out_, v.values, element);
        if (element.oid() != oid::kInt8) return wrong_type(type_, Kind::Int8Array);
        return put_array(out_, element.oid(), v.values, [this](std::int64_t n) -> Result<void, std::string> {
            put_i64(out_, n);
            return {};
        });
    }

    ToSqlResult operator()(const ParamValue::FloatArray& v) const {
        const PgType& element = element_type();
        if (element.oid() == oid::kFloat4) {
            // Each element is narrowed in turn; a refusal stops at that element with earlier ones
            // already written.
            return put_array(out_, element.oid(), v.values, [this](double d) -> Result<void, std::string> {
                auto f = narrow_to_float4(d);
                if (!f) return std::move(f).error();
                put_f32(out_, *f);
                return {};
            });
        }
        if (element.oid() != oid::kFloat8) return wrong_type(type_, Kind::FloatArray);
        return put_array(out_, element.oid(), v.values, [this](double d) -> Result<void, std::string> {
            put_f64(out_, d);
            return {};
        });
    }

    ToSqlResult operator()(const ParamValue::TextArray& v) const {
        const PgType& element = element_type();
        // The array type's own OID is checked first: json[] and jsonb[] take each string as JSON
        // text without parsing it, while timestamp, timestamptz, date and uuid arrays are parsed
        // in full here. Only then do oid-like and text-like elements follow.
        switch (type_.oid()) {
            case oid::kJsonArray:
            case oid::kJsonbArray: {
                const bool jsonb = type_.oid() == oid::kJsonbArray;
                return put_array(out_, element.oid(), v.values, [this, jsonb](const std::string& s) {
                    return put_text_element(out_, s, jsonb);
                });
            }
            case oid::kTimestampArray:
            case oid::kTimestamptzArray: {
                auto parsed = type_.oid() == oid::kTimestampArray
                                  ? coerce_text_array<CivilDateTime>(v.values, coerce_timestamp)
                                  : coerce_text_array<CivilDateTime>(v.values, coerce_timestamptz);
                // Parsing the whole list before put_array means an invalid element leaves out
                // untouched.
                if (!parsed) return fail(std::move(parsed).error());
                return put_array(out_, element.oid(), *parsed,
                                 [this](const CivilDateTime& t) { return put_timestamp(out_, t); });
            }
            case oid::kDateArray: {
                auto parsed = coerce_text_array<CivilDate>(v.values, coerce_date);
                if (!parsed) return fail(std::move(parsed).error());
                return put_array(out_, element.oid(), *parsed, [this](const CivilDate& d) -> Result<void, std::string> {
                    put_date(out_, d);
                    return {};
                });
            }
            case oid::kUuidArray: {
                auto parsed = coerce_text_array<UuidBytes>(v.values, coerce_uuid);
                if (!parsed) return fail(std::move(parsed).error());
                return put_array(out_, element.oid(), *parsed, [this](const UuidBytes& u) -> Result<void, std::string> {
                    put_uuid(out_, u);
                    return {};
                });
            }
            default: break;
        }
        // OID elements must be numbers; see coerce_oid for the two refusals.
        if (is_oid_like_type(element)) {
            auto parsed = coerce_text_array<std::uint32_t>(
                v.values, [&element](std::string_view s) { return coerce_oid(s, element); });
            if (!parsed) return fail(std::move(parsed).error());
            return put_array(out_, element.oid(), *parsed, [this](std::uint32_t n) -> Result<void, std::string> {
                out_.put_u32(n);
                return {};
            });
        }
        // Text-like elements go in binary as raw bytes, with each element refused if it holds a
        // NUL.
        if (is_text_like_type(element)) {
            return put_array(out_, element.oid(), v.values,
                             [this](const std::string& s) { return put_text_element(out_, s, false); });
        }
        // Any other element type: the server parses the literal.
        return text(array_literal(v.values, [](std::string& out, const std::string& s) { out += s; }));
    }

    ToSqlResult operator()(const ParamValue::BoolArray& v) const {
        const PgType& element = element_type();
        // Only bool[] accepts; each element is one byte.
        if (element.oid() != oid::kBool) return wrong_type(type_, Kind::BoolArray);
        return put_array(out_, element.oid(), v.values, [this](bool b) -> Result<void, std::string> {
            out_.put_u8(b ? 1 : 0);
            return {};
        });
    }

    ToSqlResult operator()(const ParamValue::UuidArray& v) const {
        const PgType& element = element_type();
        if (element.oid() != oid::kUuid) return wrong_type(type_, Kind::UuidArray);
        return put_array(out_, element.oid(), v.values, [this](const UuidBytes& u) -> Result<void, std::string> {
            put_uuid(out_, u);
            return {};
        });
    }

    ToSqlResult operator()(const ParamValue::TimestampTzArray& v) const {
        // timestamp[] stores each instant's UTC wall-clock time: the same count.
        const PgType& element = element_type();
        if (element.oid() != oid::kTimestamptz && element.oid() != oid::kTimestamp) {
            return wrong_type(type_, Kind::TimestampTzArray);
        }
        // Each element is microseconds from 2000 in UTC; an element too large to count is refused
        // partway.
        return put_array(out_, element.oid(), v.values,
                         [this](const CivilDateTime& t) { return put_timestamp(out_, t); });
    }

    ToSqlResult operator()(const ParamValue::DateArray& v) const {
        const PgType& element = element_type();
        if (element.oid() != oid::kDate) return wrong_type(type_, Kind::DateArray);
        return put_array(out_, element.oid(), v.values, [this](const CivilDate& d) -> Result<void, std::string> {
            put_date(out_, d);
            return {};
        });
    }

    ToSqlResult operator()(const ParamValue::JsonArray& v) const {
        const PgType& element = element_type();
        // Each element gets its own jsonb version byte when the element type is jsonb.
        if (element.oid() != oid::kJson && element.oid() != oid::kJsonb) return wrong_type(type_, Kind::JsonArray);
        const bool jsonb = element.oid() == oid::kJsonb;
        return put_array(out_, element.oid(), v.values, [this, jsonb](const JsonValue& j) -> Result<void, std::string> {
            put_json(out_, j, jsonb);
            return {};
        });
    }

    ToSqlResult operator()(const ParamValue::NumericArray& v) const {
        const PgType& element = element_type();
        if (element.oid() != oid::kNumeric) return wrong_type(type_, Kind::NumericArray);
        // Each element goes through PgNumericBin; a failing element aborts with earlier ones
        // already written.
        return put_array(out_, element.oid(), v.values,
                         [this](const std::string& s) { return put_numeric(out_, s); });
    }

    ToSqlResult operator()(const ParamValue::BytesArray& v) const {
        // BytesArray is not in needs_array_type, so a non-array type can reach here. The null
        // element check turns that into a wrong-type refusal.
        const PgType* element = type_.kind().element();
        if (!element || element->oid() != oid::kBytea) return wrong_type(type_, Kind::BytesArray);
        return put_array(out_, element->oid(), v.values, [this](const std::string& b) -> Result<void, std::string> {
            out_.put_bytes(b);
            return {};
        });
    }

    ToSqlResult operator()(const ParamValue::NullArray& v) const {
        // Written without put_array since there are no values. The has-null flag is 1 unless the
        // list is empty. For example, [None, None] for int4[] gives the header 1, 1, 23, 2, 1,
        // then -1 twice.
        if (v.count > static_cast<std::size_t>(kMaxLength)) return fail(std::string(kTooLarge));
        out_.put_i32(1);
        out_.put_i32(v.count > 0 ? 1 : 0);
        out_.put_u32(element_type().oid());
        out_.put_i32(static_cast<std::int32_t>(v.count));
        out_.put_i32(1);
        for (std::size_t i = 0; i < v.count; ++i) out_.put_i32(-1);
        return IsNull::No;
    }

private:
    bool is(std::uint32_t type_oid) const noexcept { return type_.oid() == type_oid; }
    // The element is dereferenced unchecked. Callers are the list overloads, which encode_resolved
    // lets through only with an array type, except BytesArray, which checks for itself.
    const PgType& element_type() const noexcept { return *type_.kind().element(); }

    // Writes the bytes unchanged and reports a non-null value.
    ToSqlResult text(std::string_view bytes) const {
        out_.put_bytes(bytes);
        return IsNull::No;
    }

    // Adapts a put_* result to ToSqlResult, keeping its message on failure.
    static ToSqlResult written(Result<void, std::string> result) {
        if (!result) return fail(std::move(result).error());
        return IsNull::No;
    }

    const PgType& type_;
    BytesMut& out_;
};

// Wire format code: 0 text, 1 binary. It must match the form encode_resolved writes for the same
// value and type. For example, a TextArray to text[] is 1, but to int4[] it is 0, because the
// Encoder sends a literal.
std::int16_t format_for(const ParamValue& value, const PgType& type) {
    if (is_vector_type(type)) return 0;
    // Matches encode_resolved, which sends unknown-typed lists as text literals.
    if (type.oid() == oid::kUnknown && is_list_kind(value.kind())) return 0;
    switch (value.kind()) {
        case Kind::Text:
        case Kind::ArrayLiteral: return 0;
        case Kind::TextArray:
            if (!is_array_type(type) || is_client_coerced_text_array(type) || is_oid_like_array(type)) return 1;
            return is_text_like_type(*type.kind().element()) ? 1 : 0;
        default: return 1;
    }
}

ToSqlResult encode_resolved(const ParamValue& value, const PgType& type, BytesMut& out) {
    if (type.oid() == oid::kUnknown && is_list_kind(value.kind())) {
        // render_param_text returns a string for each list kind, so the dereference holds under
        // is_list_kind.
        out.put_bytes(*render_param_text(value));
        return IsNull::No;
    }
    // Refuses before any byte is written.
    if (needs_array_type(value.kind()) && !is_array_type(type)) {
        return fail(fmt::format("cannot bind a Python list to non-array type {}", type.display_name()));
    }
    if (is_vector_type(type)) return encode_vector(value, type, out);
    return std::visit(Encoder(type, out), value.variant());
}

// Only A-Z change; every other byte, including non-ASCII, is kept.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower;
}

}  // namespace

// Must be given the same declared type as encode_param, since both resolve one base level and then
// ask format_for.
std::int16_t param_format(const ParamValue& value, const PgType& type) {
    return format_for(value, resolve_one_domain(type));
}

ToSqlResult encode_param(const ParamValue& value, const PgType& declared, BytesMut& out) {
    const PgType& type = resolve_one_domain(declared);
    // start marks where this value's bytes begin, so the NUL check looks only at them.
    const std::size_t start = out.size();
    ToSqlResult result = encode_resolved(value, type, out);
    // Whatever travels in text format is read by the server as text.
    if (result && *result == IsNull::No && format_for(value, type) == 0 &&
        contains_nul(out.view().substr(start))) {
        return fail(std::string(kTextNulMessage));
    }
    return result;
}

// Gives a text array literal for each list kind, the ArrayLiteral text itself, and nothing for
// scalars. Bools render as t or f, bytes as \x hex and datetimes as RFC 3339 UTC. For example,
// [True, None] gives {"t",NULL}.
std::optional<std::string> render_param_text(const ParamValue& value) {
    const auto plain = [](std::string& out, const std::string& s) { out += s; };
    return std::visit(
        [&](const auto& v) -> std::optional<std::string> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, ParamValue::Int8Array>) {
                return array_literal(v.values, [](std::string& out, std::int64_t n) { out += decimal_text(n); });
            } else if constexpr (std::is_same_v<V, ParamValue::FloatArray>) {
                return array_literal(v.values, [](std::string& out, double d) { append_float_text(out, d); });
            } else if constexpr (std::is_same_v<V, ParamValue::TextArray> ||
                                 std::is_same_v<V, ParamValue::NumericArray>) {
                return array_literal(v.values, plain);
            } else if constexpr (std::is_same_v<V, ParamValue::BoolArray>) {
                return array_literal(v.values, [](std::string& out, bool b) { out += b ? "t" : "f"; });
            } else if constexpr (std::is_same_v<V, ParamValue::UuidArray>) {
                return array_literal(v.values, [](std::string& out, const UuidBytes& u) { append_uuid_text(out, u); });
            } else if constexpr (std::is_same_v<V, ParamValue::TimestampTzArray>) {
                return array_literal(v.values,
                                     [](std::string& out, const CivilDateTime& t) { append_rfc3339_utc_text(out, t); });
            } else if constexpr (std::is_same_v<V, ParamValue::DateArray>) {
                return array_literal(v.values, [](std::string& out, const CivilDate& d) { append_date_text(out, d); });
            } else if constexpr (std::is_same_v<V, ParamValue::JsonArray>) {
                return array_literal(v.values, [](std::string& out, const JsonValue& j) { append_json_compact(out, j); });
            } else if constexpr (std::is_same_v<V, ParamValue::BytesArray>) {
                return array_literal(v.values, [](std::string& out, const std::string& b) { append_bytea_hex(out, b); });
            } else if constexpr (std::is_same_v<V, ParamValue::ArrayLiteral>) {
                // Returned as given, unchecked.
                return v.text;
            } else if constexpr (std::is_same_v<V, ParamValue::NullArray>) {
                // NULLs stay unquoted; for example, 3 gives {NULL,NULL,NULL}.
                std::string out = "{";
                for (std::size_t i = 0; i < v.count; ++i) out += i > 0 ? ",NULL" : "NULL";
                out.push_back('}');
                return out;
            } else {
                return std::nullopt;
            }
        },
        value.variant());
}

// Unlike the other checks, follows base types all the way down. Enums count, and so does a type
// named citext.
bool is_text_like_type(const PgType& type) {
    const PgType* t = &type;
    while (const PgType* base = t->kind().base()) t = base;
    switch (t->oid()) {
        case oid::kChar:
        case oid::kName:
        case oid::kText:
        case oid::kJson:
        case oid::kXml:
        case oid::kBpchar:
        case oid::kVarchar:
        case oid::kRefcursor: return true;
        default: return t->kind().tag() == PgTypeKind::Tag::Enum || t->name() == "citext";
    }
}

// Compares the OID directly without resolving any base type.
bool is_oid_like_type(const PgType& type) {
    switch (type.oid()) {
        case oid::kOid:
        case oid::kRegproc:
        case oid::kRegprocedure:
        case oid::kRegoper:
        case oid::kRegoperator:
        case oid::kRegclass:
        case oid::kRegtype:
        case oid::kRegconfig:
        case oid::kRegdictionary:
        case oid::kRegnamespace:
        case oid::kRegrole:
        case oid::kRegcollation: return true;
        default: return false;
    }
}

bool is_oid_like_array(const PgType& type) {
    const PgType* element = type.kind().element();
    return element && is_oid_like_type(*element);
}

// Converts Decimal text to a double. nan and snan, in any case, give quiet NaN, and inf or
// infinity give a signed infinity. A literal is checked by hand and then converted by from_chars,
// and results that overflow are refused.
Result<double, std::string> parse_numeric_param(std::string_view text) {
    const std::string_view trimmed = trim_unicode_white_space(text);
    // Every leading sign character is skipped for the NaN test, so "-NaN" is NaN as well.
    const std::string_view unsigned_part = trimmed.substr(std::min(trimmed.find_first_not_of("+-"), trimmed.size()));
    if (const std::string word = ascii_lower(unsigned_part); word == "nan" || word == "snan") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const auto invalid = [&text](std::string_view reason) {
        return fmt::format("invalid numeric value {}: {}", debug_quote(text), reason);
    };
    // Whitespace-only input is empty after trimming.
    if (trimmed.empty()) return invalid("cannot parse float from empty string");

    // One optional sign, then a word or a decimal literal.
    std::string_view body = trimmed;
    const bool negative = body.front() == '-';
    if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
    // After exactly one sign; a second sign makes the literal check below fail.
    if (const std::string word = ascii_lower(body); word == "inf" || word == "infinity") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }

    // digits [. digits] with at least one digit, then [eE][+-]digits.
    std::size_t i = 0;
    // Digits are counted on both sides of the point, so ".5" and "5." pass but "." alone is
    // refused. int_len is the number of integer-part digits.
    std::size_t mantissa_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    const std::size_t int_len = i;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    }
    const std::size_t mantissa_end = i;
    if (mantissa_digits == 0) return invalid("invalid float literal");
    std::int64_t exponent = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
        // An exponent marker with no digits, e.g. "1e" or "1e+", is refused.
        if (i == body.size()) return invalid("invalid float literal");
        for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
            // Saturates: any exponent this large already decides the outcome.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    // Any trailing byte, such as "1x" or "1e5z", is refused.
    if (i != body.size()) return invalid("invalid float literal");

    double value = 0;
    // from_chars gets the body without its sign; the sign is applied afterwards.
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: which one is decided by the
        // decimal exponent of the first non-zero digit.
        const std::string_view mantissa = body.substr(0, mantissa_end);
        // Worked cases: "1e400" puts the first digit at 0 with int_len 1, so magnitude is 400 and
        // the value becomes infinity. "0.0001e-400" puts it at 5, so magnitude is -404 and the
        // value becomes zero.
        const std::size_t first = mantissa.find_first_of("123456789");
        std::int64_t magnitude = exponent;
        if (first != std::string_view::npos) {
            magnitude += first < int_len ? static_cast<std::int64_t>(int_len - first - 1)
                                         : -static_cast<std::int64_t>(first - int_len);
        }
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return invalid("invalid float literal");
    }
    // The sign is applied last, so "-0" gives -0.0.
    if (negative) value = -value;
    // Only overflow reaches infinity here, e.g. "1e400" or "-1e400". A literal infinity word has
    // already returned above.
    if (std::isinf(value)) return fmt::format("Decimal {} out of range for double precision", debug_quote(text));
    return value;
}

}  // namespace zun::core
