#pragma once
// Python statement parameters to ParamValues, on the calling thread and under
// the interpreter lock, before the operation is handed to the runtime. The
// conversion does not know the parameter's type; it only decides which family
// of wire value the object stands for, and binding to the type the server
// describes happens later (core/values/param_binding).
//
// Every function here requires the interpreter lock and takes borrowed
// references. A failure is reported the interpreter's way: an empty result
// with a Python exception set, which the caller raises or passes on.

#include "core/codecs/civil_time.hpp"
#include "core/codecs/json_value.hpp"
#include "core/codecs/uuid_text.hpp"
#include "core/values/param_value.hpp"
#include "python/conversions/cached_py_object.hpp"
#include "python/capi/py_ref.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zun::py {

// One object as a parameter: the family of wire value it stands for. Common
// types (None, str, bool, int, float, dict, list, bytes, date and datetime)
// are told apart without a Python call.
std::optional<core::ParamValue> py_to_param(PyObject* obj);

// The most values one statement can bind.
inline constexpr std::size_t kMaxParams = 65535;

// Every item of a parameter sequence, in order; at the first refusal the
// values converted so far are dropped and that refusal is reported. More
// than kMaxParams items are refused (ValueError) before any is converted.
std::optional<std::vector<core::ParamValue>> collect_params(std::span<const PyRef> params);

// A Python value as JSON: None, bools, integers (signed, then unsigned 64-bit),
// finite floats and anything with __float__, str, dicts with str keys, lists
// and tuples; anything else as the string of its str().
std::optional<core::JsonValue> py_to_json(PyObject* obj);

// The intermediate tree of a nested list on its way to array-literal text.
struct ArrayLiteralNode {
    struct Null {};
    struct Text {
        std::string value;
    };
    struct List {
        std::vector<ArrayLiteralNode> items;
    };
    std::variant<Null, Text, List> value;
};

// A nested list as a tree of texts: None as NULL, bytes-like objects in
// bytea hex form, anything else as its str(). PostgreSQL arrays have at most
// six dimensions, so a list at depth 6 is refused; the top-level call
// passes depth 0.
std::optional<ArrayLiteralNode> py_to_array(PyObject* obj, int depth);

// The PostgreSQL array-literal text of a tree: every text quoted, NULL bare,
// "{" "," "}" around lists ({{"1",NULL},{"a\"b"}}).
std::string array_literal_text(const ArrayLiteralNode& node);

// How a datetime travels. Only the very object datetime.timezone.utc counts
// as UTC: any other zone is trusted to render its own offset through
// isoformat(), which keeps named zones and DST right without zone data here.
struct DatetimeRoute {
    enum class Kind {
        Utc,        // `fields` are already UTC
        Naive,      // `fields` are wall-clock time without zone
        Isoformat,  // go through obj.isoformat()
    };
    Kind kind;
    core::CivilDateTime fields;
};
// Requires the datetime C API capsule to be loaded and `dt` to be a datetime.
DatetimeRoute classify_datetime(PyObject* dt);

// The 16 bytes of a UUID object, most significant first, read from its `int`.
std::optional<core::UuidBytes> uuid_param_bytes(PyObject* obj);

// Whether `obj` is an instance of the class in `slot`. A lookup that fails or
// an isinstance test that raises an ordinary error counts as no, and the
// error is dropped; an interrupt (KeyboardInterrupt, SystemExit) stays raised
// and the answer is empty.
std::optional<bool> is_instance_cached(PyObject* obj, CachedPyObject& slot);

// Whether `obj` is a psycopg Range; always no when psycopg is not installed.
// Empty, as above, when the test was interrupted.
std::optional<bool> is_psycopg_range(PyObject* obj);

// The range-literal text of a psycopg Range (["1","10"), (,"x"], empty), which
// the server parses as whatever range type the parameter has.
std::optional<std::string> range_to_param(PyObject* range);

// Whether a list element is bytes-like: bytes or a subclass, a type named
// bytearray or memoryview, or a class that defines __buffer__. Reads the
// type's name and dictionaries without a Python call, so it cannot fail.
bool array_element_kind(PyObject* obj);

}  // namespace zun::py
