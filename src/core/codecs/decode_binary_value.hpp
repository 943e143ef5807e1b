#pragma once
// The binary decoder of every result column: picks the decoder for a type
// and turns one non-NULL value into a DecodedValue. Built-in types with a
// Python counterpart decode to that value; the ones without (network
// addresses, bit strings, tuple ids, log positions, text-search vectors,
// integer vectors, transaction ids) decode to the text the server would
// print; enums, domains, arrays, ranges and multiranges decode by their
// kind. A type with no decoder is refused, never guessed at.
//
// Failures are owned messages. Those of the fixed decoders read "cannot
// decode <type>: <reason>"; an element, bound or range that fails inside an
// array, range or multirange passes its own message up unchanged.

#include "common/result.hpp"
#include "core/codecs/decoded_value.hpp"
#include "wire/types/pg_type.hpp"

#include <string>
#include <string_view>

namespace zun::core {

// Pure: it reads only the type and the bytes. Recursive through domains
// (down to the base type), arrays, ranges and multiranges.
Result<DecodedValue, std::string> decode_binary_value(const wire::PgType& type, std::string_view raw);

}  // namespace zun::core
