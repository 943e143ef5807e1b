/*
 * Tests how a ParamValue is bound to a PostgreSQL parameter type. encode_format picks text (0) or
 * binary (1), and to_sql_checked writes the bytes or returns an error, which is either a WrongType
 * naming the type or a message about the value. bind() runs both calls and gathers format, null
 * flag, bytes and error into an Outcome, which the expect_ok, expect_error and expect_wrong_type
 * helpers check against tables of cases. Expected bytes are built by big-endian helpers, including
 * the one-dimensional binary array layout and NUMERIC words. Built-in types come from their oids;
 * custom enum, domain, array and simple types are built the way a catalog lookup describes them.
 */
#include "core/values/param_binding.hpp"

#include "common/bytes.hpp"
#include "core/values/param_value.hpp"
#include "wire/types/pg_type.hpp"
#include "wire/errors/wrong_type.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

using wire::IsNull;
using wire::PgType;
using wire::PgTypeKind;
using PV = ParamValue;

// Dereferences the optional from from_oid, so every oid passed here must be one it resolves.
PgType T(std::uint32_t oid) { return *PgType::from_oid(oid); }

// ---- expected wire bytes ----

std::string be32(std::uint32_t v) {
    // Most significant byte first; each char cast keeps only the low 8 bits of its shift.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// Two be32 halves, high half first.
std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }
std::string i64(std::int64_t v) { return be64(static_cast<std::uint64_t>(v)); }
std::string i32(std::int32_t v) { return be32(static_cast<std::uint32_t>(v)); }
// Floats are expected as the raw bits of the value, ordered big-endian like the integers.
std::string f64(double v) { return be64(std::bit_cast<std::uint64_t>(v)); }
std::string f32(float v) { return be32(std::bit_cast<std::uint32_t>(v)); }

// A one-dimensional array header followed by its elements.
std::string array(bool has_null, std::uint32_t element_oid, std::int32_t len, const std::string& elements = "") {
    // Header fields in order: one dimension, a has-null flag of 1 or 0, the element oid, the
    // element count, and lower bound 1.
    return i32(1) + i32(has_null ? 1 : 0) + be32(element_oid) + i32(len) + i32(1) + elements;
}
// Each element is its byte length then its bytes; an empty element still carries a 0 length.
std::string elem(const std::string& bytes) { return i32(static_cast<std::int32_t>(bytes.size())) + bytes; }
// Length -1 marks a NULL element, with no bytes after it.
const std::string kNullElem = i32(-1);

// NUMERIC words: ndigits, weight, sign, dscale, digits.
std::string numeric(std::initializer_list<std::uint16_t> words) {
    std::string out;
    for (const auto w : words) out += be16(w);
    return out;
}

// Both dereference the optional results, so every date and time given in the tests must be valid.
CivilDate date(int y, int m, int d) { return *CivilDate::from_ymd(y, m, d); }
CivilDateTime dt(int y, int mo, int d, int h, int mi, int s, std::int64_t ns = 0) {
    return *CivilDateTime::from_fields(date(y, mo, d), h, mi, s, ns);
}

UuidBytes kUuid = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
std::string uuid_bytes() { return std::string(reinterpret_cast<const char*>(kUuid.data()), kUuid.size()); }

JsonValue json_object() {
    // kJsonText lists a before b although b is inserted first, so the encoded text follows key
    // order, not insertion order; the float 1.0 keeps its .0 in the text.
    JsonValue::Object members;
    members.emplace("b", JsonValue{std::int64_t{1}});
    members.emplace("a", JsonValue{JsonValue::Array{JsonValue{true}, JsonValue{JsonValue::Null{}}, JsonValue{1.0}}});
    return JsonValue{std::move(members)};
}
constexpr std::string_view kJsonText = R"({"a":[true,null,1.0],"b":1})";

// Custom types as the catalog lookup would describe them.
const PgType kMood = PgType::create("mood", 90001, PgTypeKind::enumeration({"happy"}), "public");
const PgType kMoodArray = PgType::create("_mood", 90002, PgTypeKind::array(kMood), "public");
const PgType kPosInt = PgType::create("posint", 90003, PgTypeKind::domain(T(23)), "public");
const PgType kTinyInt = PgType::create("tinyint", 90004, PgTypeKind::domain(kPosInt), "app");
const PgType kCitext = PgType::create("citext", 90005, PgTypeKind::simple(), "ext");
const PgType kCitextArray = PgType::create("_citext", 90006, PgTypeKind::array(kCitext), "ext");
const PgType kLabel = PgType::create("label", 90007, PgTypeKind::domain(T(25)), "public");
const PgType kLabelArray = PgType::create("_label", 90008, PgTypeKind::array(kLabel), "public");
const PgType kPoint = PgType::create("pt", 90009, PgTypeKind::simple(), "geo");

struct Outcome {
    // format is always overwritten by bind from encode_format; bytes and is_null are set only when
    // encoding succeeds, error and wrong_type only when it fails.
    std::int16_t format = -1;
    bool is_null = false;
    std::string bytes;
    std::string error;
    bool wrong_type = false;
};

Outcome bind(const ParamValue& value, const PgType& type) {
    Outcome o;
    // The format is taken before encoding, so a case can check it even when to_sql_checked fails.
    o.format = value.encode_format(type);
    BytesMut out;
    auto result = value.to_sql_checked(type, out);
    if (!result) {
        o.error = result.error()->to_string();
        // dynamic_cast tells a WrongType apart from other errors, which expect_error and
        // expect_wrong_type check in opposite directions.
        o.wrong_type = dynamic_cast<const wire::WrongType*>(result.error().get()) != nullptr;
        return o;
    }
    o.is_null = *result == IsNull::Yes;
    // Read only after success, so a failed encode leaves bytes empty.
    o.bytes = std::string(out.view());
    return o;
}

struct OkCase {
    const char* label;
    ParamValue value;
    PgType type;
    std::int16_t format;
    std::string bytes;
};

// A successful case must have no error, a non-NULL result, and the exact format and bytes.
void expect_ok(const std::vector<OkCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome o = bind(c.value, c.type);
        EXPECT_EQ(o.error, "");
        EXPECT_FALSE(o.is_null);
        EXPECT_EQ(o.format, c.format);
        EXPECT_EQ(o.bytes, c.bytes);
    }
}

struct ErrCase {
    const char* label;
    ParamValue value;
    PgType type;
    std::string message;
};

// The message must match exactly and must not come from a WrongType.
void expect_error(const std::vector<ErrCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome o = bind(c.value, c.type);
        EXPECT_EQ(o.error, c.message);
        EXPECT_FALSE(o.wrong_type);
    }
}

// Pairings the value's own forms do not accept: WrongType naming the type.
struct WrongCase {
    const char* label;
    ParamValue value;
    PgType type;
};

// Only the error class is checked here; messages are compared separately where they matter.
void expect_wrong_type(const std::vector<WrongCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome o = bind(c.value, c.type);
        EXPECT_TRUE(o.wrong_type) << o.error;
    }
}

// Most typed values go binary (format 1) even for a text target, where the binary form of text is
// the text itself; in this table only Text and ArrayLiteral go as format 0. Date 2024-02-29 is day
// 8825 after 2000-01-01: 24 years with 6 leap years give 8766 days, plus 59 days into 2024.
TEST(ParamBindingScalars, WriteTheTargetsForm) {
    // Float 3.5 becomes numeric words 3 | 5000 with weight 0 and dscale 1, and Float 1e21 as text
    // is written positionally with all 22 digits rather than in exponent form.
    expect_ok({
        {"bool true", PV::Bool{true}, T(16), 1, "\x01"},
        {"bool as text", PV::Bool{false}, T(25), 1, "false"},
        {"bool for unknown", PV::Bool{true}, T(705), 1, "true"},
        {"int4", PV::Int{5}, T(23), 1, i32(5)},
        {"int4 top edge", PV::Int{2147483647}, T(23), 1, i32(2147483647)},
        {"int4 bottom edge", PV::Int{-2147483648LL}, T(23), 1, i32(std::numeric_limits<std::int32_t>::min())},
        {"int2 edges", PV::Int{-32768}, T(21), 1, be16(0x8000)},
        {"int2 top", PV::Int{32767}, T(21), 1, be16(0x7FFF)},
        {"int8", PV::Int{-2}, T(20), 1, i64(-2)},
        {"int as name", PV::Int{7}, T(19), 1, "7"},
        {"int as varchar", PV::Int{-7}, T(1043), 1, "-7"},
        {"int as float8", PV::Int{3}, T(701), 1, f64(3.0)},
        {"int as float4", PV::Int{3}, T(700), 1, f32(3.0f)},
        {"int as numeric", PV::Int{12}, T(1700), 1, numeric({1, 0, 0, 0, 12})},
        {"int as regclass", PV::Int{4294967295LL}, T(2205), 1, be32(0xFFFFFFFF)},
        {"float8", PV::Float{1.5}, T(701), 1, f64(1.5)},
        {"float4", PV::Float{1.5}, T(700), 1, f32(1.5f)},
        {"float4 keeps a real infinity", PV::Float{-INFINITY}, T(700), 1, f32(-INFINITY)},
        {"float4 at the float maximum", PV::Float{3.4028235e38}, T(700), 1, f32(3.4028235e38f)},
        {"float as text", PV::Float{1.0}, T(25), 1, "1"},
        {"float text positional", PV::Float{1e21}, T(1042), 1, "1000000000000000000000"},
        {"float NaN as text", PV::Float{NAN}, T(25), 1, "NaN"},
        {"float as numeric", PV::Float{3.5}, T(1700), 1, numeric({2, 0, 0, 1, 3, 5000})},
        {"float infinity as numeric", PV::Float{INFINITY}, T(1700), 1, numeric({0, 0, 0xD000, 0})},
        {"text for int4", PV::Text{"42"}, T(23), 0, "42"},
        {"bytes for bytea keep NUL", PV::Bytes{std::string("a\0b", 3)}, T(17), 1, std::string("a\0b", 3)},
        {"bytes for unknown", PV::Bytes{"ab"}, T(705), 1, "ab"},
        {"json", PV::Json{json_object()}, T(114), 1, std::string(kJsonText)},
        {"jsonb version byte", PV::Json{json_object()}, T(3802), 1, std::string("\x01").append(kJsonText)},
        {"json as text", PV::Json{json_object()}, T(25), 1, std::string(kJsonText)},
        {"uuid", PV::Uuid{kUuid}, T(2950), 1, uuid_bytes()},
        {"uuid as text", PV::Uuid{kUuid}, T(25), 1, "12345678-9abc-def0-0123-456789abcdef"},
        {"date", PV::Date{date(2024, 2, 29)}, T(1082), 1, i32(8825)},
        {"date before 2000", PV::Date{date(1999, 12, 31)}, T(1082), 1, i32(-1)},
        {"date as text", PV::Date{date(7, 3, 4)}, T(25), 1, "0007-03-04"},
        {"array literal", PV::ArrayLiteral{R"({{"1",NULL}})"}, T(1007), 0, R"({{"1",NULL}})"},
    });
}

TEST(ParamBindingScalars, RefuseValuesOutOfTheTargetsRange) {
    // Integer targets are checked against their own width, oid-like targets against
    // 0..=4294967295, and each message names the value and the target.
    expect_error({
        {"int4 above", PV::Int{2147483648LL}, T(23), "integer 2147483648 out of range for integer (int4)"},
        {"int4 below", PV::Int{-2147483649LL}, T(23), "integer -2147483649 out of range for integer (int4)"},
        {"int2 above", PV::Int{32768}, T(21), "integer 32768 out of range for smallint (int2)"},
        {"int2 below", PV::Int{-32769}, T(21), "integer -32769 out of range for smallint (int2)"},
        {"negative oid", PV::Int{-1}, T(26), "integer -1 out of range for oid (0..=4294967295)"},
        {"oid above", PV::Int{4294967296LL}, T(2206), "integer 4294967296 out of range for regtype (0..=4294967295)"},
        // The server refuses a finite value that overflows real; so do we.
        {"float4 overflow", PV::Float{1e300}, T(700), "float 1e+300 out of range for real (float4)"},
        {"float4 overflow negative", PV::Float{-3.5e38}, T(700), "float -3.5e+38 out of range for real (float4)"},
    });
}

TEST(ParamBindingScalars, RefuseValuesTheTargetCannotTake) {
    // Each pairing fails with WrongType. The message names the PostgreSQL type, schema-qualified
    // for a custom type as geo.pt shows, and an article with the value kind.
    expect_wrong_type({
        {"bool for int4", PV::Bool{true}, T(23)},
        {"int for bool", PV::Int{1}, T(16)},
        {"float for int8", PV::Float{1.0}, T(20)},
        {"bytes for text", PV::Bytes{"x"}, T(25)},
        {"json for bytea", PV::Json{json_object()}, T(17)},
        {"timestamp for date", PV::Timestamp{dt(2000, 1, 1, 0, 0, 0)}, T(1082)},
        {"naive timestamp for date", PV::NaiveTimestamp{dt(2000, 1, 1, 0, 0, 0)}, T(1082)},
        {"date for timestamp", PV::Date{date(2000, 1, 1)}, T(1114)},
        {"uuid for bytea", PV::Uuid{kUuid}, T(17)},
        {"int for a custom type", PV::Int{1}, kPoint},
    });
    EXPECT_EQ(bind(PV::Bool{true}, T(23)).error, "cannot convert between PostgreSQL type int4 and a bool");
    EXPECT_EQ(bind(PV::Int{1}, kPoint).error, "cannot convert between PostgreSQL type geo.pt and an int");
}

TEST(ParamBindingScalars, NullAndTextGoAnywhere) {
    // Null binds to any of these types as a NULL with no bytes, and Text binds as format 0 with
    // the bytes unchanged, custom, domain, array and vector types included.
    for (const PgType& type : {T(23), T(16), kPoint, kTinyInt, T(1007), T(22)}) {
        SCOPED_TRACE(std::string(type.name()));
        const Outcome null = bind(PV::Null{}, type);
        EXPECT_TRUE(null.is_null);
        EXPECT_EQ(null.bytes, "");
        const Outcome text = bind(PV::Text{"x y"}, type);
        EXPECT_EQ(text.format, 0);
        EXPECT_EQ(text.bytes, "x y");
    }
}

TEST(ParamBindingDomains, OneLevelIsLookedThrough) {
    // A domain over a built-in type binds like that type, range checks included. kTinyInt's base
    // kPosInt is itself a domain and is not looked through, so Text still binds to it while Int
    // and Numeric are refused.
    expect_ok({
        {"domain over int4", PV::Int{5}, kPosInt, 1, i32(5)},
        {"domain over text", PV::Int{5}, kLabel, 1, "5"},
        {"text for domain over domain", PV::Text{"5"}, kTinyInt, 0, "5"},
    });
    expect_error({
        {"range check through the domain", PV::Int{1LL << 40}, kPosInt,
         "integer 1099511627776 out of range for integer (int4)"},
        {"decimal for domain over domain", PV::Numeric{"1"}, kTinyInt,
         "cannot bind a Decimal to non-numeric type posint"},
    });
    // A domain over a domain is a custom type that accepts no typed value.
    expect_wrong_type({{"int for domain over domain", PV::Int{5}, kTinyInt}});
    // The WrongType message names the domain's base type int4, not the domain.
    EXPECT_EQ(bind(PV::Bool{true}, kPosInt).error, "cannot convert between PostgreSQL type int4 and a bool");
}

// Numeric text is canonicalized for text targets, encoded exactly for numeric, and parsed to a
// double for float targets. For integer targets a decimal within int64 is refused as non-numeric,
// while an integer past the int64 range reports that it is out of the target's range.
TEST(ParamBindingNumeric, DecimalTextPerTarget) {
    expect_ok({
        {"canonical text", PV::Numeric{"1E+2"}, T(25), 1, "100"},
        {"exact numeric", PV::Numeric{"1.50"}, T(1700), 1, numeric({2, 0, 0, 2, 1, 5000})},
        {"sNaN as float8", PV::Numeric{"sNaN"}, T(701),
         1, f64(std::numeric_limits<double>::quiet_NaN())},
        {"Infinity as float8", PV::Numeric{"Infinity"}, T(701), 1, f64(INFINITY)},
        {"float8", PV::Numeric{" 2.5 "}, T(701), 1, f64(2.5)},
        {"float4", PV::Numeric{"2.5"}, T(700), 1, f32(2.5f)},
        {"float4 infinity stays", PV::Numeric{"-inf"}, T(700), 1, f32(-INFINITY)},
        // Integers beyond 64 bits arrive as decimal text and stay exact.
        {"huge integer as numeric", PV::Numeric{"123456789012345678901234"}, T(1700), 1,
         numeric({6, 5, 0, 0, 1234, 5678, 9012, 3456, 7890, 1234})},
        {"huge integer as text", PV::Numeric{"-123456789012345678901234"}, T(1043), 1,
         "-123456789012345678901234"},
    });
    expect_error({
        {"float8 overflow", PV::Numeric{"1e400"}, T(701), R"(Decimal "1e400" out of range for double precision)"},
        {"float4 overflow", PV::Numeric{"1e39"}, T(700), R"(Decimal "1e39" out of range for real (float4))"},
        {"not a number", PV::Numeric{"abc"}, T(701), R"(invalid numeric value "abc": invalid float literal)"},
        {"bad numeric text", PV::Numeric{"1.2.3"}, T(1700), R"(invalid numeric value "1.2.3")"},
        {"decimal for int4", PV::Numeric{"5"}, T(23), "cannot bind a Decimal to non-numeric type int4"},
        {"decimal for int8", PV::Numeric{"9223372036854775807"}, T(20), "cannot bind a Decimal to non-numeric type int8"},
        {"decimal for bool", PV::Numeric{"1"}, T(16), "cannot bind a Decimal to non-numeric type bool"},
        {"huge integer for int8", PV::Numeric{"9223372036854775808"}, T(20),
         "integer 9223372036854775808 out of range for bigint (int8)"},
        {"huge negative for int8", PV::Numeric{"-9223372036854775809"}, T(20),
         "integer -9223372036854775809 out of range for bigint (int8)"},
        {"huge integer for int4", PV::Numeric{"100000000000000000000"}, T(23),
         "integer 100000000000000000000 out of range for integer (int4)"},
        {"huge integer for int2", PV::Numeric{"-100000000000000000000"}, T(21),
         "integer -100000000000000000000 out of range for smallint (int2)"},
        {"huge integer for oid", PV::Numeric{"100000000000000000000"}, T(26),
         "integer 100000000000000000000 out of range for oid (0..=4294967295)"},
    });
}

// Parses trimmed decimal text to a double. Underflow gives 0.0 or a subnormal such as 1e-310,
// overflow of either sign is an error, and sign prefixes such as -+ or -- are accepted before NaN
// spellings but not before digits. Hex, a bare dot, an incomplete exponent and nan(...) are
// invalid.
TEST(ParamBindingNumeric, ParseNumericParam) {
    const struct {
        std::string_view text;
        double value;
    } good[] = {
        {"1.5", 1.5}, {" +2 ", 2.0}, {".5", 0.5}, {"5.", 5.0}, {"-1E+3", -1000.0},
        {"1e-400", 0.0}, {"INFINITY", INFINITY}, {"-inf", -INFINITY}, {"1e-310", 1e-310},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        const auto r = parse_numeric_param(c.text);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, c.value);
    }
    // NaN never equals itself, so these results are checked with isnan.
    for (const std::string_view nan : {"NaN", "-+snan", "sNaN", "--NAN"}) {
        const auto r = parse_numeric_param(nan);
        ASSERT_TRUE(r.has_value()) << nan;
        EXPECT_TRUE(std::isnan(*r)) << nan;
    }
    const struct {
        std::string_view text;
        std::string message;
    } bad[] = {
        {"", R"(invalid numeric value "": cannot parse float from empty string)"},
        {"  ", R"(invalid numeric value "  ": cannot parse float from empty string)"},
        {"--1", R"(invalid numeric value "--1": invalid float literal)"},
        {"1e", R"(invalid numeric value "1e": invalid float literal)"},
        {"1e+", R"(invalid numeric value "1e+": invalid float literal)"},
        {".", R"(invalid numeric value ".": invalid float literal)"},
        {"nan(1)", R"x(invalid numeric value "nan(1)": invalid float literal)x"},
        {"0x10", R"(invalid numeric value "0x10": invalid float literal)"},
        {"-1e400", R"(Decimal "-1e400" out of range for double precision)"},
        {"1e99999999999999999999", R"(Decimal "1e99999999999999999999" out of range for double precision)"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        const auto r = parse_numeric_param(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.message);
    }
}

// Microseconds from 2000-01-01 00:00:00 UTC: 2024-01-01 is 8766 days later, so noon plus half a
// second is (8766 * 86400 + 43200) = 757425600 seconds, then 500000 more microseconds. The last
// microsecond of 1999 is -1.
TEST(ParamBindingTime, TimestampsCountMicrosecondsFrom2000) {
    const CivilDateTime just_before_2000 = dt(1999, 12, 31, 23, 59, 59, 999'999'000);
    const CivilDateTime noon_and_a_half = dt(2024, 1, 1, 12, 0, 0, 500'000'000);
    // Aware timestamps bind the same count for timestamp and timestamptz, and naive ones are taken
    // as UTC. As text, only aware values carry an offset, and whole seconds carry no fraction.
    expect_ok({
        {"aware for timestamptz", PV::Timestamp{noon_and_a_half}, T(1184), 1, i64(757425600500000)},
        {"aware for timestamp stores UTC wall time", PV::Timestamp{noon_and_a_half}, T(1114), 1,
         i64(757425600500000)},
        {"aware before the epoch", PV::Timestamp{just_before_2000}, T(1184), 1, i64(-1)},
        {"naive for timestamp", PV::NaiveTimestamp{just_before_2000}, T(1114), 1, i64(-1)},
        {"naive for timestamptz is taken as UTC", PV::NaiveTimestamp{dt(2000, 1, 1, 0, 0, 0)}, T(1184), 1, i64(0)},
        {"aware as text", PV::Timestamp{noon_and_a_half}, T(25), 1, "2024-01-01T12:00:00.500+00:00"},
        {"naive as text", PV::NaiveTimestamp{dt(2024, 1, 1, 12, 0, 0, 1000)}, T(25), 1,
         "2024-01-01T12:00:00.000001"},
        {"naive whole seconds as text", PV::NaiveTimestamp{dt(2024, 1, 1, 12, 0, 0)}, T(705), 1,
         "2024-01-01T12:00:00"},
    });
}

// Typed lists go binary with the element oid taken from the target array type, not from the list
// kind: Int8Array fills int2, int4, int8 or oid elements, and TimestampTzArray fills a timestamp[]
// with the same microseconds. An empty list still writes the full header with count 0, and
// has_null is 1 exactly when some element is NULL.
TEST(ParamBindingArrays, TypedListsWriteBinaryArrays) {
    const std::string uuid = uuid_bytes();
    expect_ok({
        {"int4 with NULL", PV::Int8Array{{1, std::nullopt}}, T(1007), 1, array(true, 23, 2, elem(i32(1)) + kNullElem)},
        {"int2 edge", PV::Int8Array{{-32768, 32767}}, T(1005), 1,
         array(false, 21, 2, elem(be16(0x8000)) + elem(be16(0x7FFF)))},
        {"int8", PV::Int8Array{{5}}, T(1016), 1, array(false, 20, 1, elem(i64(5)))},
        {"oid", PV::Int8Array{{4294967295LL}}, T(1028), 1, array(false, 26, 1, elem(be32(0xFFFFFFFF)))},
        {"empty list", PV::Int8Array{}, T(1016), 1, array(false, 20, 0)},
        {"float8", PV::FloatArray{{0.5, std::nullopt}}, T(1022), 1, array(true, 701, 2, elem(f64(0.5)) + kNullElem)},
        {"float4", PV::FloatArray{{0.5}}, T(1021), 1, array(false, 700, 1, elem(f32(0.5f)))},
        {"bool", PV::BoolArray{{true, false, std::nullopt}}, T(1000), 1,
         array(true, 16, 3, elem("\x01") + elem(std::string(1, '\0')) + kNullElem)},
        {"uuid", PV::UuidArray{{kUuid}}, T(2951), 1, array(false, 2950, 1, elem(uuid))},
        {"timestamptz", PV::TimestampTzArray{{dt(2000, 1, 1, 0, 0, 1)}}, T(1185), 1,
         array(false, 1184, 1, elem(i64(1'000'000)))},
        {"instants for timestamp[]", PV::TimestampTzArray{{dt(2000, 1, 1, 0, 0, 1)}}, T(1115), 1,
         array(false, 1114, 1, elem(i64(1'000'000)))},
        {"date", PV::DateArray{{date(2000, 1, 2), std::nullopt}}, T(1182), 1,
         array(true, 1082, 2, elem(i32(1)) + kNullElem)},
        {"jsonb", PV::JsonArray{{json_object()}}, T(3807), 1,
         array(false, 3802, 1, elem(std::string("\x01").append(kJsonText)))},
        {"json", PV::JsonArray{{std::nullopt, JsonValue{std::string("x")}}}, T(199), 1,
         array(true, 114, 2, kNullElem + elem("\"x\""))},
        {"numeric", PV::NumericArray{{"1E+2"}}, T(1231), 1, array(false, 1700, 1, elem(numeric({1, 0, 0, 0, 100})))},
        {"bytea", PV::BytesArray{{std::string("\0", 1)}}, T(1001), 1, array(false, 17, 1, elem(std::string("\0", 1)))},
        {"nulls for int4[]", PV::NullArray{3}, T(1007), 1, array(true, 23, 3, kNullElem + kNullElem + kNullElem)},
        {"no nulls", PV::NullArray{0}, T(1009), 1, array(false, 25, 0)},
        {"nulls for an enum array", PV::NullArray{1}, kMoodArray, 1, array(true, 90001, 1, kNullElem)},
    });
}

TEST(ParamBindingArrays, TypedListsRefuseWhatDoesNotFit) {
    // Elements outside int2 or int4 are reported against the array type without the value, while
    // oid-like and float elements name the value. A list bound to a non-array target, a domain
    // over a domain and a custom scalar included, gets a message naming that target.
    expect_error({
        {"int2 element", PV::Int8Array{{1, 70000}}, T(1005), "integer out of range for smallint[] (int2)"},
        {"int4 element", PV::Int8Array{{std::nullopt, -2147483649LL}}, T(1007),
         "integer out of range for integer[] (int4)"},
        {"oid element", PV::Int8Array{{-1}}, T(2210), "integer -1 out of range for regclass (0..=4294967295)"},
        {"float4 element", PV::FloatArray{{1.0, 1e300}}, T(1021), "float 1e+300 out of range for real (float4)"},
        {"numeric element", PV::NumericArray{{"1", "x"}}, T(1231), R"(invalid numeric value "x")"},
        {"list for a scalar", PV::Int8Array{{1}}, T(23), "cannot bind a Python list to non-array type int4"},
        {"nulls for a scalar", PV::NullArray{3}, T(23), "cannot bind a Python list to non-array type int4"},
        {"list for a domain over a domain", PV::TextArray{{"a"}}, kTinyInt,
         "cannot bind a Python list to non-array type posint"},
        {"list for a custom scalar", PV::FloatArray{{1.0}}, kPoint, "cannot bind a Python list to non-array type geo.pt"},
    });
    expect_wrong_type({
        {"ints for text[]", PV::Int8Array{{1}}, T(1009)},
        {"floats for int4[]", PV::FloatArray{{1.0}}, T(1007)},
        {"bools for int4[]", PV::BoolArray{{true}}, T(1007)},
        {"uuids for text[]", PV::UuidArray{{kUuid}}, T(1009)},
        {"instants for date[]", PV::TimestampTzArray{{dt(2000, 1, 1, 0, 0, 0)}}, T(1182)},
        {"dates for timestamp[]", PV::DateArray{{date(2000, 1, 1)}}, T(1115)},
        {"json for text[]", PV::JsonArray{{json_object()}}, T(1009)},
        {"decimals for float8[]", PV::NumericArray{{"1"}}, T(1022)},
        {"bytes list for a scalar", PV::BytesArray{{"a"}}, T(23)},
        {"bytes list for text[]", PV::BytesArray{{"a"}}, T(1009)},
    });
}

// A TextArray goes as a text array literal (format 0) for int4[], and as binary elements for text,
// enum, citext, text-domain, jsonb, json, uuid, date, timestamp and oid-like arrays. jsonb
// elements get the version byte 1, json texts are sent unparsed, and uuid, date and oid texts are
// parsed into their binary forms first.
TEST(ParamBindingArrays, TextListsFollowTheElementType) {
    // In the literal form each element is double-quoted with quote and backslash escaped by a
    // backslash, and a missing element is the bare word NULL. Date texts are trimmed, so "
    // 2000-01-02 " is day 1.
    expect_ok({
        {"literal for int4[]", PV::TextArray{{"1", "2"}}, T(1007), 0, R"({"1","2"})"},
        {"literal escapes", PV::TextArray{{"a\"b\\", std::nullopt}}, T(1017),
         0, R"({"a\"b\\",NULL})"},
        {"text[] in binary", PV::TextArray{{"a", std::nullopt}}, T(1009), 1, array(true, 25, 2, elem("a") + kNullElem)},
        {"enum[] in binary", PV::TextArray{{"happy"}}, kMoodArray, 1, array(false, 90001, 1, elem("happy"))},
        {"citext[] in binary", PV::TextArray{{"x"}}, kCitextArray, 1, array(false, 90005, 1, elem("x"))},
        {"array of a text domain", PV::TextArray{{"x"}}, kLabelArray, 1, array(false, 90007, 1, elem("x"))},
        {"empty text[]", PV::TextArray{}, T(1009), 1, array(false, 25, 0)},
        {"jsonb texts", PV::TextArray{{R"({"a":1})"}}, T(3807), 1, array(false, 3802, 1, elem("\x01{\"a\":1}"))},
        {"json texts unparsed", PV::TextArray{{"not json"}}, T(199), 1, array(false, 114, 1, elem("not json"))},
        {"uuid texts", PV::TextArray{{"{12345678-9ABC-DEF0-0123-456789ABCDEF}"}}, T(2951), 1,
         array(false, 2950, 1, elem(uuid_bytes()))},
        {"date texts trimmed", PV::TextArray{{" 2000-01-02 "}}, T(1182), 1, array(false, 1082, 1, elem(i32(1)))},
        {"oid texts", PV::TextArray{{" +26 ", std::nullopt}}, T(2210), 1, array(true, 2205, 2, elem(be32(26)) + kNullElem)},
    });
    // Oid-like element texts must parse as integers in 0..=4294967295 after trimming. A name,
    // empty text or a number too long to parse is refused with the advice to pass numeric oids,
    // while a number that parses but is out of range gets a range message. Dates refuse infinity
    // and impossible days, and timestamp texts must include seconds.
    expect_error({
        {"table name for regclass[]", PV::TextArray{{"pg_class"}}, T(2210),
         "cannot bind \"pg_class\" as a regclass element: array elements are encoded in binary, so an object name "
         "cannot be resolved client-side. Pass numeric oids."},
        {"empty oid text", PV::TextArray{{""}}, T(1028),
         "cannot bind \"\" as a oid element: array elements are encoded in binary, so an object name cannot be "
         "resolved client-side. Pass numeric oids."},
        {"oid text out of range", PV::TextArray{{" 4294967296"}}, T(1028), "4294967296 out of range for oid (0..=4294967295)"},
        {"negative oid text", PV::TextArray{{"-5"}}, T(1028), "-5 out of range for oid (0..=4294967295)"},
        {"oid text beyond 128 bits", PV::TextArray{{"1000000000000000000000000000000000000000"}}, T(1028),
         "cannot bind \"1000000000000000000000000000000000000000\" as a oid element: array elements are encoded in "
         "binary, so an object name cannot be resolved client-side. Pass numeric oids."},
        {"bad uuid", PV::TextArray{{"1234"}}, T(2951), "invalid UUID in text[]→uuid[] coercion: invalid length: found 4"},
        {"bad date", PV::TextArray{{"2024-02-30"}}, T(1182),
         "invalid date in text[]→date[] coercion: input is out of range"},
        {"infinity date", PV::TextArray{{"infinity"}}, T(1182),
         "invalid date in text[]→date[] coercion: input contains invalid characters"},
        {"bad timestamp", PV::TextArray{{"2024-01-01 12:00"}}, T(1115),
         "invalid timestamp in text[]→timestamp[] coercion: premature end of input"},
        {"naive text for timestamptz[]", PV::TextArray{{"2024-01-01T12:00:00"}}, T(1185),
         "invalid timestamp in text[]→timestamptz[] coercion: premature end of input"},
    });
}

TEST(ParamBindingArrays, TimestampTextsFollowTheUtcRules) {
    // For timestamp[] a text may be naive or carry an offset, which is applied to reach UTC first:
    // 12:00+02:00 is 757425600000000 - 7200000000 = 757418400000000.
    const struct {
        const char* text;
        std::uint32_t array_oid;
        std::int64_t micros;
    } cases[] = {
        {"2024-01-01T12:00:00+02:00", 1115, 757418400000000},  // 10:00 UTC
        {"2024-01-01 12:00:00", 1115, 757425600000000},        // naive, as written
        {"2024-01-01T12:00:00", 1115, 757425600000000},
        {" 2024-01-01T12:00:00Z ", 1115, 757425600000000},     // trimmed for timestamp[]
        {"2000-01-01T01:00:00+01:00", 1185, 0},
        {"1999-12-31T23:30:00-00:30", 1185, 0},                // the offset crosses midnight
        {"2000-01-01t00:00:00.000001z", 1185, 1},
        {"1999-12-31T23:59:60Z", 1185, 0},                     // a leap second runs into the next one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Outcome o = bind(PV::TextArray{{c.text}}, T(c.array_oid));
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.format, 1);
        // The element oid follows the array type: timestamp[] holds timestamp elements,
        // timestamptz[] holds timestamptz ones.
        EXPECT_EQ(o.bytes, array(false, c.array_oid == 1115 ? 1114 : 1184, 1, elem(i64(c.micros))));
    }
    // timestamptz[] takes the text as it is: no trimming, an offset required.
    EXPECT_EQ(bind(PV::TextArray{{" 2000-01-01T00:00:00Z"}}, T(1185)).error,
              "invalid timestamp in text[]→timestamptz[] coercion: input contains invalid characters");
}

TEST(ParamBindingVectors, Int2VectorAndOidVectorTakeText) {
    // int2vector and oidvector targets take format 0 text: the values joined by single spaces with
    // NULL for a missing one, and an empty null list gives an empty string. Other typed values are
    // refused with a message naming what was passed.
    expect_ok({
        {"ints", PV::Int8Array{{3, 2}}, T(22), 0, "3 2"},
        {"ints with none", PV::Int8Array{{1, std::nullopt}}, T(30), 0, "1 NULL"},
        {"text as is", PV::Text{"3 2"}, T(22), 0, "3 2"},
        {"int", PV::Int{7}, T(30), 0, "7"},
        {"texts", PV::TextArray{{"4", std::nullopt}}, T(22), 0, "4 NULL"},
        {"nulls", PV::NullArray{2}, T(22), 0, "NULL NULL"},
        {"no nulls", PV::NullArray{0}, T(30), 0, ""},
    });
    expect_error({
        {"float", PV::Float{1.0}, T(22),
         R"(cannot bind a float to int2vector: pass the text form ("3 2"), a list of ints, or None)"},
        {"float list", PV::FloatArray{{1.0}}, T(30),
         R"(cannot bind a list to oidvector: pass the text form ("3 2"), a list of ints, or None)"},
        {"datetime", PV::NaiveTimestamp{dt(2000, 1, 1, 0, 0, 0)}, T(22),
         R"(cannot bind a datetime to int2vector: pass the text form ("3 2"), a list of ints, or None)"},
        {"bytes list", PV::BytesArray{{"a"}}, T(22),
         R"(cannot bind a list of bytes to int2vector: pass the text form ("3 2"), a list of ints, or None)"},
        {"nested list", PV::ArrayLiteral{"{}"}, T(22),
         R"(cannot bind a nested list to int2vector: pass the text form ("3 2"), a list of ints, or None)"},
    });
    // A plain NULL binds to these targets as usual.
    EXPECT_TRUE(bind(PV::Null{}, T(22)).is_null);
}

TEST(ParamBindingUnknown, ListsGoAsArrayLiterals) {
    // For the unknown type, lists become array literals with every element quoted in its text
    // form: bools as t and f, bytes as \\x hex, floats positionally, JSON as its serialized text
    // with its quotes escaped again, and decimals exactly as given rather than canonicalized.
    expect_ok({
        {"ints", PV::Int8Array{{1, std::nullopt}}, T(705), 0, R"({"1",NULL})"},
        {"floats", PV::FloatArray{{1.0, 1e21, 0.1}}, T(705), 0, R"({"1","1000000000000000000000","0.1"})"},
        {"bools", PV::BoolArray{{true, false}}, T(705), 0, R"({"t","f"})"},
        {"bytes", PV::BytesArray{{std::string("\x0a\xff", 2)}}, T(705), 0, R"({"\\x0aff"})"},
        {"uuids", PV::UuidArray{{kUuid}}, T(705), 0, R"({"12345678-9abc-def0-0123-456789abcdef"})"},
        {"instants", PV::TimestampTzArray{{dt(2000, 1, 1, 0, 0, 0, 1'500'000)}}, T(705), 0,
         R"({"2000-01-01T00:00:00.001500+00:00"})"},
        {"dates", PV::DateArray{{date(2000, 1, 1)}}, T(705), 0, R"({"2000-01-01"})"},
        {"json", PV::JsonArray{{JsonValue{std::string("q\"")}}}, T(705), 0, R"({"\"q\\\"\""})"},
        {"decimals as given", PV::NumericArray{{"1E+2"}}, T(705), 0, R"({"1E+2"})"},
        {"nulls", PV::NullArray{2}, T(705), 0, "{NULL,NULL}"},
        {"empty", PV::TextArray{}, T(705), 0, "{}"},
        {"nested", PV::ArrayLiteral{R"({{"1"}})"}, T(705), 0, R"({{"1"}})"},
    });
    // A scalar has no array-literal rendering and gives nullopt, while an empty null list still
    // renders as braces.
    EXPECT_EQ(render_param_text(PV::Int{1}), std::nullopt);
    EXPECT_EQ(render_param_text(PV::NullArray{0}), "{}");
}

// Text with a NUL would be cut or refused by the server; it is refused here
// before anything is sent, in whichever format the text would travel.
TEST(ParamBindingNul, TextCannotCarryNul) {
    const std::string nul("a\0b", 3);
    const std::string message(kTextNulMessage);
    // Every path that would carry raw text reports the same kTextNulMessage: a literal, binary
    // text elements, jsonb texts, a vector, an unknown list or unknown bytes.
    expect_error({
        {"text", PV::Text{nul}, T(25), message},
        {"text for a non-text type", PV::Text{nul}, T(23), message},
        {"array literal", PV::ArrayLiteral{"{\"" + nul + "\"}"}, T(1009), message},
        {"literal for int4[]", PV::TextArray{{nul}}, T(1007), message},
        {"text[] in binary", PV::TextArray{{"ok", nul}}, T(1009), message},
        {"jsonb texts", PV::TextArray{{nul}}, T(3807), message},
        {"int2vector texts", PV::TextArray{{nul}}, T(22), message},
        {"unknown list", PV::TextArray{{nul}}, T(705), message},
        {"bytes for unknown", PV::Bytes{nul}, T(705), message},
    });
    // A JSON string with a NUL is escaped, never sent raw.
    const Outcome json = bind(PV::Json{JsonValue{nul}}, T(25));
    EXPECT_EQ(json.bytes, R"("a\u0000b")");
}

// The format depends on both value and type. A text list goes as a literal (0) for int4[], and
// also through a domain over int4[], which shows one domain level is looked through. It goes
// binary (1) for text, enum, uuid, jsonb and regclass arrays, and for a scalar target.
TEST(ParamBindingFormat, FormatPerValueAndType) {
    const struct {
        const char* label;
        ParamValue value;
        PgType type;
        std::int16_t format;
    } cases[] = {
        {"int4", PV::Int{1}, T(23), 1},
        {"int for text is still binary text", PV::Int{1}, T(25), 1},
        {"text", PV::Text{"1"}, T(23), 0},
        {"array literal", PV::ArrayLiteral{"{}"}, T(1007), 0},
        {"int2vector", PV::Int8Array{{1}}, T(22), 0},
        {"oidvector int", PV::Int{1}, T(30), 0},
        {"unknown list", PV::NullArray{1}, T(705), 0},
        {"unknown scalar", PV::Bytes{"a"}, T(705), 1},
        {"text list for int4[]", PV::TextArray{{"1"}}, T(1007), 0},
        {"text list for text[]", PV::TextArray{{"1"}}, T(1009), 1},
        {"text list for enum[]", PV::TextArray{{"1"}}, kMoodArray, 1},
        {"text list for uuid[]", PV::TextArray{{"1"}}, T(2951), 1},
        {"text list for jsonb[]", PV::TextArray{{"1"}}, T(3807), 1},
        {"text list for regclass[]", PV::TextArray{{"1"}}, T(2210), 1},
        {"text list for a scalar", PV::TextArray{{"1"}}, T(23), 1},
        {"text list through a domain", PV::TextArray{{"1"}}, PgType::create("d", 90010, PgTypeKind::domain(T(1007)), "public"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.value.encode_format(c.type), c.format);
    }
}

TEST(ParamBindingTypeSets, TextLikeAndOidLike) {
    // Text-like covers enums, simple custom types such as citext, and domains over text even two
    // levels deep; jsonb and int4 are excluded. Oid-like checks keep scalars and arrays apart:
    // 1028 counts only as an oid-like array, 26 only as an oid-like scalar.
    const PgType domain_of_domain_text = PgType::create("dd", 90011, PgTypeKind::domain(kLabel), "public");
    EXPECT_TRUE(is_text_like_type(T(18)));
    EXPECT_TRUE(is_text_like_type(T(1790)));
    EXPECT_TRUE(is_text_like_type(kMood));
    EXPECT_TRUE(is_text_like_type(kCitext));
    EXPECT_TRUE(is_text_like_type(domain_of_domain_text));
    EXPECT_FALSE(is_text_like_type(T(3802)));  // jsonb carries a version byte
    EXPECT_FALSE(is_text_like_type(T(23)));
    EXPECT_TRUE(is_oid_like_type(T(4191)));
    EXPECT_FALSE(is_oid_like_type(T(1028)));
    EXPECT_TRUE(is_oid_like_array(T(1028)));
    EXPECT_FALSE(is_oid_like_array(T(26)));
}

TEST(ParamValueRecord, VariantsInDeclarationOrder) {
    // kind() is the variant index, so values listed in declaration order must give 0, 1, 2 and so
    // on; the static_assert stops the build if an alternative is added without extending this
    // list. A default ParamValue is Null, and a moved-into value keeps the list contents.
    const ParamValue values[] = {
        PV::Null{}, PV::Bool{}, PV::Int{}, PV::Float{}, PV::Text{}, PV::Bytes{}, PV::Json{}, PV::Timestamp{},
        PV::NaiveTimestamp{}, PV::Date{}, PV::Uuid{}, PV::Numeric{}, PV::Int8Array{}, PV::FloatArray{},
        PV::TextArray{}, PV::BoolArray{}, PV::UuidArray{}, PV::TimestampTzArray{}, PV::DateArray{},
        PV::JsonArray{}, PV::NumericArray{}, PV::BytesArray{}, PV::ArrayLiteral{}, PV::NullArray{},
    };
    static_assert(std::size(values) == std::variant_size_v<ParamValue::Variant>);
    for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(static_cast<std::size_t>(values[i].kind()), i);
    EXPECT_EQ(values[8].debug_name(), "NaiveTimestamp");
    EXPECT_EQ(values[23].debug_name(), "NullArray");
    EXPECT_EQ(ParamValue().kind(), ParamValue::Kind::Null);

    ParamValue moved = PV::TextArray{{"a", std::nullopt}};
    ParamValue target = std::move(moved);
    ASSERT_NE(target.get_if<PV::TextArray>(), nullptr);
    EXPECT_EQ(target.get_if<PV::TextArray>()->values.size(), 2u);
}

}  // namespace
}  // namespace zun::core
