#pragma once
// json and jsonb result values. A json value is parsed into a tree that the
// Python side turns into dicts and lists; a jsonb value's text is handed on as
// it is (the server already normalised it), so it is only checked, not parsed.

#include "common/result.hpp"
#include "core/codecs/json_value.hpp"
#include "wire/types/pg_type.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace zun::core {

// Containers nested deeper than this are refused: the tree is built without
// recursion, but destroying it and turning it into Python objects recurse
// once per level, and a stored value must not be able to exhaust a thread's
// stack that way.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Parses one JSON text (RFC 8259, UTF-8, surrounding white space allowed).
// A non-negative integer that fits 64 unsigned bits is kept unsigned, a
// negative one that fits 64 signed bits signed, and every other number (a
// fraction, an exponent, or an integer too large for either) becomes the
// nearest double. A key repeated in an object keeps its last value. Failure
// texts say what is wrong and at which byte offset.
Result<JsonValue, std::string> parse_json(std::string_view text);

// The JSON text of a json or jsonb value, borrowed from the value's bytes.
struct RawJsonText {
    std::string_view text;

    // jsonb values start with a format version byte, which must be 1; json
    // values are the text alone. Either way the text must be UTF-8.
    static Result<RawJsonText, std::string> from_sql(const wire::PgType& type, std::string_view raw);
};

}  // namespace zun::core
