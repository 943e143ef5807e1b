#pragma once
// Binding a ParamValue to the type the server described for its parameter:
// which format it travels in and which bytes. A value is often sent in a form
// other than its own (an integer as decimal text for a text parameter, a
// list of texts parsed here into dates); a value that cannot fit its
// parameter is refused with a message before anything reaches the server;
// a few pairings travel as text for the server to parse.
//
// Both operations first look through one level of domain: a domain's base
// type is the target. A domain over a domain stays a type of its own, which
// accepts only what any type accepts (NULL, text, array literals).

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "wire/protocol/bind_param.hpp"
#include "wire/types/pg_type.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zun::core {

class ParamValue;

// The refusal of text holding a NUL character where the server reads text:
// PostgreSQL text cannot hold NUL, and depending on the server's encoding the
// value would be refused there or cut at the NUL.
inline constexpr std::string_view kTextNulMessage =
    "text contains a NUL character, which a PostgreSQL text value cannot hold";

// 0 text or 1 binary. Never fails: a pairing that cannot be written is
// refused by encode_param.
std::int16_t param_format(const ParamValue& value, const wire::PgType& type);

// Appends the value's bytes in the format param_format chose for the same
// type, or reports NULL, or fails with a message or a WrongType. A failure may
// leave partial bytes behind; the Bind writer discards the request.
wire::ToSqlResult encode_param(const ParamValue& value, const wire::PgType& type, BytesMut& out);

// The PostgreSQL array-literal text of a list variant ("{"1",NULL}"); none
// for a scalar.
std::optional<std::string> render_param_text(const ParamValue& value);

// Through every level of domain: char, name, text, json, xml, bpchar,
// varchar, refcursor, an enum, or a type named citext in any schema. Their
// binary form is their text.
bool is_text_like_type(const wire::PgType& type);

// oid and the reg* types, which all travel as an unsigned 32-bit number.
bool is_oid_like_type(const wire::PgType& type);
// An array whose element type (as it is, domains not looked through) is
// oid-like.
bool is_oid_like_array(const wire::PgType& type);

// A Decimal's text as the nearest double, for float parameters. NaN in any
// spelling, with any signs, is a quiet NaN; "inf"/"infinity" are the
// infinities; a finite decimal beyond the double range fails with
// "Decimal {} out of range for double precision"; anything that is no
// number fails with "invalid numeric value {}: {}".
Result<double, std::string> parse_numeric_param(std::string_view text);

}  // namespace zun::core
