#pragma once
// Values whose binary form is their text: the character types, xml, enum
// labels and the extension types that send plain text (citext) or a version
// byte and text (ltree, lquery, ltxtquery). The server sends them in the
// client encoding, which the driver sets to UTF-8, so anything else is a
// corrupt value and is refused rather than guessed at.

#include "common/result.hpp"
#include "common/utf8.hpp"
#include "wire/types/pg_type.hpp"

#include <string>
#include <string_view>

namespace zun::core {

// The value converters outside the codecs name the UTF-8 check through this
// namespace, beside the text readers it belongs with.
using zun::utf8_failure;

// True for the types read as plain text: name, text, unknown, bpchar,
// varchar, and the types named citext, ltree, lquery and ltxtquery whatever
// their schema (extension types have no fixed OID).
bool is_text_readable(const wire::PgType& type);

// The text of a value of a text-readable type. ltree, lquery and ltxtquery
// values start with format version 1, which is stripped.
Result<std::string_view, std::string> read_text(const wire::PgType& type, std::string_view raw);

}  // namespace zun::core
