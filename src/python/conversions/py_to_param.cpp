/*
 * Converts Python objects into the driver's bind parameters (ParamValue), JSON values and array
 * literal text. py_to_param first matches the common exact types with no Python call, then tries
 * dicts and Json wrappers, datetimes and dates, UUIDs, decimals, boolean scalars, integers,
 * floats, lists, bytes-like objects, str subclasses and ranges, and falls back to the text of
 * str(). A list goes through list_param: one element kind is chosen from its first non-None
 * element, and every element is converted for that kind. Many steps drop an ordinary exception and
 * try a later route, while an interrupt ends the conversion with an empty result and the exception
 * still raised. Dicts and lists are read against their starting size, because converting their
 * members can run Python code that changes them.
 */
#include "python/conversions/py_to_param.hpp"

#include "common/quote.hpp"
#include "core/codecs/json.hpp"
#include "python/capi/buffer_view.hpp"
#include "python/capi/entry_guard.hpp"
#include "python/capi/ordinary_error.hpp"
#include "python/conversions/errors_to_py.hpp"
#include "python/conversions/python_buffer.hpp"

#include <datetime.h>

#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

namespace zun::py {

using core::ParamValue;

namespace {

// The capsule is fetched under the interpreter lock on first need. Not
// call_once: the import may release the lock, and another thread must then be
// free to run its own import instead of blocking while it holds the lock.
bool datetime_api_ready() {
    // Once the capsule pointer is set, no import is tried again. A failed import leaves it null,
    // so the next call tries again.
    if (PyDateTimeAPI != nullptr) return true;
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

// ---- raising -----------------------------------------------------------------

// TypeError "'<qualified type name>' object is not an instance of '<expected>'".
void raise_not_instance(PyObject* obj, const char* expected) {
    // PyType_GetQualName returns a new reference. When it fails, its own exception stays set in
    // place of the TypeError, so the caller still sees an exception raised.
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
    if (!name) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
}

// ---- texts -------------------------------------------------------------------

// A str's UTF-8 with every lone surrogate written as U+FFFD, for texts that
// come out of str() and must always give something.
std::string lossy_utf8(PyObject* text) {
    Py_ssize_t size = 0;
    // The interpreter's UTF-8 form works for every str without a lone surrogate, so most texts
    // take this path and are not re-encoded here.
    if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) {
        return std::string(data, static_cast<std::size_t>(size));
    }
    // The failure is cleared so that the str can be encoded by hand below, one code point at a
    // time.
    PyErr_Clear();
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    std::string out;
    // One byte per code point is a lower bound. Non-ASCII code points take two to four bytes.
    out.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 cp = PyUnicode_READ(kind, data, i);
        // A lone surrogate has no UTF-8 form. Replaced by U+FFFD, it is written in the three-byte
        // branch as 0xE0|0xF = EF, 0x80|0x3F = BF, 0x80|0x3D = BD.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        // These are the standard UTF-8 widths. For example, U+00E9 takes the two-byte branch:
        // 0xE9>>6 = 3 gives 0xC3, and 0xE9&0x3F = 0x29 gives 0xA9.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// A str (or subclass) as strict UTF-8: a lone surrogate raises the
// interpreter's UnicodeEncodeError.
std::optional<std::string> strict_utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    // The UnicodeEncodeError for a lone surrogate is left set for the caller, which either fails
    // or discards it and falls back to str().
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

// str(obj) as UTF-8.
std::optional<std::string> str_text(PyObject* obj) {
    PyRef text = PyRef::steal(PyObject_Str(obj));
    if (!text) return std::nullopt;
    // The lossy form means a str() result holding surrogates still gives text. The result is empty
    // only when str() itself raised.
    return lossy_utf8(text.get());
}

// "<qualified type name>: <str(exception)>" of the ordinary exception being
// raised, which is taken from the interpreter so that a message of the
// driver's own can wrap it. An interrupt is not wrapped: it stays raised, as
// does one raised while the exception is described, and the result is empty.
std::optional<std::string> describe_ordinary_exception() {
    // Only subclasses of Exception are described. Anything else, such as KeyboardInterrupt, is
    // left raised, and the result is empty.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
    // The exception is taken out of the interpreter and owned here, so no exception is set while
    // its name and str() are read.
    PyRef raised = PyRef::steal(PyErr_GetRaisedException());
    std::string text;
    if (PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(raised.get())))) {
        text = lossy_utf8(name.get());
    } else {
        // A failure to get the name is dropped and a placeholder used, but only when that failure
        // is ordinary. Otherwise it stays raised and the description is abandoned.
        if (!discard_ordinary_error()) return std::nullopt;
        text = "<unknown>";
    }
    text += ": ";
    if (auto message = str_text(raised.get())) {
        text += *message;
    } else {
        if (!discard_ordinary_error()) return std::nullopt;
        text += "<exception str() failed>";
    }
    return text;
}

// Raises ValueError "<prefix><described exception>" in place of the ordinary
// exception being raised; an interrupt stays as it is.
void wrap_ordinary_exception(const char* prefix) {
    // For example, the prefix "invalid UUID in array: " with a ValueError whose text is "bad"
    // raises ValueError "invalid UUID in array: ValueError: bad".
    if (auto described = describe_ordinary_exception()) raise_text(PyExc_ValueError, prefix + *described);
}

// ---- type tests ----------------------------------------------------------------

// The type's __name__ equals `name`. Read from the type itself, as
// PyType_GetName would, but without making a str on every test.
bool type_named(PyTypeObject* type, const char* name) {
    // Heap types keep __name__ in ht_name, which Python code can reassign, so it is read from
    // there. Static types have only tp_name.
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        PyObject* own = reinterpret_cast<PyHeapTypeObject*>(type)->ht_name;
        return own != nullptr && PyUnicode_Check(own) && PyUnicode_CompareWithASCIIString(own, name) == 0;
    }
    // For a static type, the name is the part after the last dot of tp_name. For example,
    // "datetime.datetime" gives "datetime", and "int" is compared whole.
    const char* dot = std::strrchr(type->tp_name, '.');
    return std::strcmp(dot != nullptr ? dot + 1 : type->tp_name, name) == 0;
}

// The match goes by bare class name only, so a class named Json or Jsonb from any module is
// treated as a wrapper.
bool is_json_wrapper_type(PyTypeObject* type) { return type_named(type, "Jsonb") || type_named(type, "Json"); }

// These are slot tests with no Python call: a filled nb_index or nb_float slot means the type
// supports __index__ or __float__.
bool has_index(PyTypeObject* type) { return type->tp_as_number != nullptr && type->tp_as_number->nb_index != nullptr; }
bool has_float(PyTypeObject* type) { return type->tp_as_number != nullptr && type->tp_as_number->nb_float != nullptr; }

// numpy's boolean scalar: a type named bool_ (or bool, in numpy 2) from the
// module numpy. The name is checked first so that only such types pay for
// reading __module__. Empty, with the exception raised, when reading it was
// interrupted; an ordinary failure to read it means no.
std::optional<bool> is_numpy_bool_type(PyTypeObject* type) {
    // This cheap name filter runs first. The builtin bool also passes it, but its __module__ is
    // not "numpy", so it gives false.
    if (!type_named(type, "bool_") && !type_named(type, "bool")) return false;
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) {
        if (!discard_ordinary_error()) return std::nullopt;
        return false;
    }
    // A __module__ that is not a str counts as no.
    return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// Both sentinels lie outside 0 and 1, so a single int carries all four outcomes of bool_like.
constexpr int kNotBool = -1;
constexpr int kBoolFailed = -2;

// The boolean conversion: 0 or 1 for bool and numpy's boolean scalar,
// kNotBool (nothing raised) for anything else, kBoolFailed with the truth
// slot's exception (or an interrupt of the type test) set.
int bool_like(PyObject* obj) {
    if (Py_IS_TYPE(obj, &PyBool_Type)) return obj == Py_True ? 1 : 0;
    const std::optional<bool> numpy_bool = is_numpy_bool_type(Py_TYPE(obj));
    if (!numpy_bool) return kBoolFailed;
    if (!*numpy_bool) return kNotBool;
    // The truth of a numpy boolean is its value. A result of -1 means its truth slot raised.
    const int truth = PyObject_IsTrue(obj);
    return truth < 0 ? kBoolFailed : truth;
}

// ---- numbers -----------------------------------------------------------------

// The exact decimal digits of an integer, or of what __index__ gives.
std::optional<std::string> integer_digits(PyObject* obj) {
    // PyNumber_Index runs __index__ for objects that are not ints. The str() of the resulting int
    // gives exact digits; for example, 2**64 gives "18446744073709551616".
    PyRef number = PyRef::steal(PyNumber_Index(obj));
    if (!number) return std::nullopt;
    return str_text(number.get());
}

// An integer (or an object with __index__) as a parameter. A value beyond
// 64 bits travels as its exact decimal text: rounding it through a double
// would store a different number than the one given.
// Empty with nothing raised when the object gives no integer; empty with the
// exception raised when __index__ was interrupted.
std::optional<ParamValue> integer_param(PyObject* obj) {
    int overflow = 0;
    // For an object that is not an int this calls __index__. A value outside 64 bits sets overflow
    // to ±1 with no exception raised.
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
        // -1 is a valid value, so it means failure only when an exception is set, for example when
        // __index__ raised.
        if (value == -1 && PyErr_Occurred()) {
            // An ordinary failure leaves nothing raised, which tells the caller "not an integer".
            // An interrupt stays raised, and the caller checks for it with PyErr_Occurred.
            discard_ordinary_error();
            return std::nullopt;
        }
        return ParamValue(ParamValue::Int{value});
    }
    // On overflow, __index__ runs a second time, through PyNumber_Index, to get the exact digits.
    if (auto digits = integer_digits(obj)) return ParamValue(ParamValue::Numeric{std::move(*digits)});
    discard_ordinary_error();
    return std::nullopt;
}

// ---- bytes -------------------------------------------------------------------

// The byte-sequence conversion: the bytes bytes(obj) would give for a
// bytes-like object; TypeError for anything else (a str among them).
std::optional<std::string> byte_sequence(PyObject* obj) {
    // Bytes and its subclasses are copied directly, without requesting a buffer.
    if (PyBytes_Check(obj)) {
        return std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    }
    BufferView buffer;
    // An object that exports no buffer fails here with its exception set, which is the TypeError
    // the header comment describes.
    if (!buffer.acquire(obj)) return std::nullopt;
    std::string out(static_cast<std::size_t>(buffer.view().len), '\0');
    // The copy is made in C order, so a strided or multi-dimensional view, such as a memoryview
    // slice with step 2, gives the same bytes that bytes(obj) would.
    if (PyBuffer_ToContiguous(out.data(), &buffer.view(), buffer.view().len, 'C') < 0) return std::nullopt;
    return out;
}

// Bytes when the object gives them, else the text of its str().
std::optional<ParamValue> bytes_or_text(PyObject* obj) {
    if (auto bytes = byte_sequence(obj)) return ParamValue(ParamValue::Bytes{std::move(*bytes)});
    // Only an ordinary failure of the byte conversion leads on to str(). An interrupt ends the
    // conversion here.
    if (!discard_ordinary_error()) return std::nullopt;
    auto text = str_text(obj);
    if (!text) return std::nullopt;
    return ParamValue(ParamValue::Text{std::move(*text)});
}

// ---- dates and times -----------------------------------------------------------

std::optional<core::CivilDate> stored_date(PyObject* obj) {
    // Callers treat an empty result as a refused date: py_to_param then sends str(), and the date
    // array raises ValueError.
    return core::CivilDate::from_ymd(PyDateTime_GET_YEAR(obj), PyDateTime_GET_MONTH(obj), PyDateTime_GET_DAY(obj));
}

std::optional<core::CivilDateTime> stored_datetime(PyObject* dt) {
    auto date = stored_date(dt);
    if (!date) return std::nullopt;
    // Microseconds are scaled to nanoseconds; for example, 123456 µs becomes 123456000.
    return core::CivilDateTime::from_fields(*date, PyDateTime_DATE_GET_HOUR(dt), PyDateTime_DATE_GET_MINUTE(dt),
                                            PyDateTime_DATE_GET_SECOND(dt),
                                            std::int64_t{PyDateTime_DATE_GET_MICROSECOND(dt)} * 1000);
}

// obj.isoformat(), which must be a str.
std::optional<std::string> isoformat_text(PyObject* dt) {
    // isoformat is looked up on the object, so an override in a subclass decides the text. It is
    // called with no arguments.
    PyRef text = PyRef::steal(PyObject_CallMethod(dt, "isoformat", nullptr));
    if (!text) return std::nullopt;
    // A non-str result raises TypeError naming the returned type.
    if (!PyUnicode_Check(text.get())) {
        raise_not_instance(text.get(), "str");
        return std::nullopt;
    }
    return lossy_utf8(text.get());
}

std::optional<ParamValue> datetime_param(PyObject* dt) {
    // Naive datetimes and those whose tzinfo is exactly UTC use their stored fields. Any other
    // tzinfo, or fields that were refused, takes the isoformat route.
    DatetimeRoute route = classify_datetime(dt);
    switch (route.kind) {
        case DatetimeRoute::Kind::Utc: return ParamValue(ParamValue::Timestamp{route.fields});
        case DatetimeRoute::Kind::Naive: return ParamValue(ParamValue::NaiveTimestamp{route.fields});
        case DatetimeRoute::Kind::Isoformat: break;
    }
    auto text = isoformat_text(dt);
    if (!text) return std::nullopt;
    // A text that parses as RFC 3339 becomes a Timestamp.
    if (auto utc = core::parse_rfc3339(*text)) return ParamValue(ParamValue::Timestamp{*utc});
    // Otherwise the text is tried as a naive timestamp with 'T' as the separator. A text neither
    // parser accepts is sent as plain Text.
    if (auto naive = core::parse_naive_datetime(*text, 'T')) return ParamValue(ParamValue::NaiveTimestamp{*naive});
    return ParamValue(ParamValue::Text{std::move(*text)});
}

// ---- JSON --------------------------------------------------------------------

void raise_too_deep_json() {
    // The depth limit also stops a container that holds itself, which would otherwise recurse
    // without end.
    raise_text(PyExc_ValueError, "JSON value nested deeper than " + std::to_string(core::kJsonMaxDepth) +
                                     " levels (is it a container that holds itself?)");
}

// Declared ahead so that json_object and json_array can recurse through it.
std::optional<core::JsonValue> json_of(PyObject* obj, std::size_t depth);

std::optional<core::JsonValue> json_object(PyObject* dict, std::size_t depth) {
    core::JsonValue::Object members;
    // The walk may run Python code (str(), __float__, __index__) that changes
    // the dict; the borrowed entries would then dangle, so the walk stops.
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    // `remaining` catches a dict whose size stays the same while its keys change, since
    // PyDict_Next could then yield more entries than it had at the start.
    Py_ssize_t remaining = size;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (true) {
        // The size is checked before every step because the previous member's conversion may have
        // run Python code.
        if (PyDict_GET_SIZE(dict) != size) {
            raise_unexpected_failure("dictionary changed size during iteration");
            return std::nullopt;
        }
        if (!PyDict_Next(dict, &position, &key, &value)) break;
        // An entry beyond the starting count, with the size unchanged, means the keys were
        // replaced.
        if (remaining == 0) {
            raise_unexpected_failure("dictionary keys changed during iteration");
            return std::nullopt;
        }
        --remaining;
        // The borrowed key and value are held so that they outlive their removal from the dict by
        // a later conversion.
        PyRef held_key = PyRef::borrow(key);
        PyRef held_value = PyRef::borrow(value);
        // JSON keys must be str. Any other key raises TypeError rather than being turned into
        // text.
        if (!PyUnicode_Check(key)) {
            raise_not_instance(key, "str");
            return std::nullopt;
        }
        // Strict, so a lone surrogate in a key raises rather than being replaced.
        auto name = strict_utf8(key);
        if (!name) return std::nullopt;
        auto member = json_of(held_value.get(), depth + 1);
        if (!member) return std::nullopt;
        members.insert_or_assign(std::move(*name), std::move(*member));
    }
    return core::JsonValue{std::move(members)};
}

std::optional<core::JsonValue> json_array(PyObject* sequence, std::size_t depth) {
    // Only a list can change length during the walk. A tuple's size is read once.
    const bool is_list = PyList_Check(sequence);
    const Py_ssize_t start = is_list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
    core::JsonValue::Array items;
    items.reserve(static_cast<std::size_t>(start));
    // The index stays below both the starting and the current length. A list shortened by an
    // item's conversion ends early, and items appended during the walk are not read.
    for (Py_ssize_t i = 0; i < start && (!is_list || i < PyList_GET_SIZE(sequence)); ++i) {
        // Each item is held, so it survives being removed from the list while it is converted.
        PyRef item = PyRef::borrow(is_list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i));
        auto converted = json_of(item.get(), depth + 1);
        if (!converted) return std::nullopt;
        items.push_back(std::move(*converted));
    }
    return core::JsonValue{std::move(items)};
}

std::optional<core::JsonValue> json_of(PyObject* obj, std::size_t depth) {
    if (obj == Py_None) return core::JsonValue{core::JsonValue::Null{}};
    PyTypeObject* type = Py_TYPE(obj);

    // Booleans are checked before numbers. bool is an int subclass, so True would otherwise become
    // the integer 1.
    const int truth = bool_like(obj);
    if (truth >= 0) return core::JsonValue{truth == 1};
    // A non-bool falls through. An ordinary failure of the boolean test is dropped and the value
    // is tried as a number.
    if (truth == kBoolFailed && !discard_ordinary_error()) return std::nullopt;

    if (PyLong_Check(obj) || has_index(type)) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
        // A value that fits in signed 64 bits becomes an int64 JSON number.
        if (overflow == 0 && !(value == -1 && PyErr_Occurred())) {
            return core::JsonValue{static_cast<std::int64_t>(value)};
        }
        // Overflow sets no exception. Only a real conversion failure is discarded here.
        if (PyErr_Occurred() && !discard_ordinary_error()) return std::nullopt;
        // Values from 2^63 to 2^64−1 become uint64; for example, 2**63 becomes
        // 9223372036854775808.
        if (PyRef number = PyRef::steal(PyNumber_Index(obj))) {
            const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(number.get());
            if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                return core::JsonValue{static_cast<std::uint64_t>(unsigned_value)};
            }
        }
        // A negative number below −2^63, or one at or above 2^64, raises OverflowError here. That
        // error is dropped, and the number is tried as a float below.
        if (!discard_ordinary_error()) return std::nullopt;
    }

    // has_index is included because PyFloat_AsDouble falls back to __index__ when there is no
    // __float__. For example, 2**70 becomes the double 1.1805916207174113e21.
    if (PyFloat_Check(obj) || has_float(type) || has_index(type)) {
        const double value = PyFloat_AsDouble(obj);
        if (value == -1.0 && PyErr_Occurred()) {
            if (!discard_ordinary_error()) return std::nullopt;
        } else if (std::isfinite(value)) {
            return core::JsonValue{value};
        } else {
            PyErr_SetString(PyExc_ValueError, "JSON does not support non-finite floats (NaN/Infinity)");
            return std::nullopt;
        }
    }

    // A str subclass whose text holds a lone surrogate loses the strict error here and is sent
    // below as its lossy str().
    if (PyUnicode_Check(obj)) {
        if (auto text = strict_utf8(obj)) return core::JsonValue{std::move(*text)};
        if (!discard_ordinary_error()) return std::nullopt;
    }

    const bool container = PyDict_Check(obj) || PyList_Check(obj) || PyTuple_Check(obj);
    // `depth` counts the containers around this value, starting at 0. Only containers are limited;
    // a scalar at the limit is still converted.
    if (container && depth >= core::kJsonMaxDepth) {
        raise_too_deep_json();
        return std::nullopt;
    }
    if (PyDict_Check(obj)) return json_object(obj, depth);
    if (PyList_Check(obj) || PyTuple_Check(obj)) return json_array(obj, depth);

    // Any other object, such as a set, a Decimal or a datetime, becomes a JSON string of its
    // str(). A Json wrapper inside a container also lands here, because only the top level is
    // unwrapped.
    auto text = str_text(obj);
    if (!text) return std::nullopt;
    return core::JsonValue{std::move(*text)};
}

// The `obj` attribute of a Json or Jsonb wrapper, as JSON.
std::optional<core::JsonValue> wrapped_json(PyObject* wrapper) {
    PyRef inner = PyRef::steal(PyObject_GetAttrString(wrapper, "obj"));
    if (!inner) return std::nullopt;
    // The wrapped value starts again at depth 0.
    return py_to_json(inner.get());
}

// ---- lists -------------------------------------------------------------------

enum class ElementKind { Datetime, Date, Uuid, Json, Bool, Decimal, Int, Float, Range, Nested, Bytes, Str };

// Chosen by the first element that is not None. Requires the datetime capsule.
// Empty when an isinstance test was interrupted.
std::optional<ElementKind> element_kind(PyObject* first) {
    // The order of tests matters. datetime comes before date and bool before int, because each is
    // a subclass of the type tested after it.
    PyTypeObject* type = Py_TYPE(first);
    if (PyDateTime_Check(first)) return ElementKind::Datetime;
    if (PyDate_Check(first)) return ElementKind::Date;
    // A UUID class that cannot be obtained counts as no.
    const std::optional<bool> uuid = is_instance_cached(first, uuid_class);
    if (!uuid) return std::nullopt;
    if (*uuid) return ElementKind::Uuid;
    if (PyDict_Check(first) || is_json_wrapper_type(type)) return ElementKind::Json;
    if (type == &PyBool_Type) return ElementKind::Bool;
    const std::optional<bool> decimal = is_instance_cached(first, decimal_class);
    if (!decimal) return std::nullopt;
    if (*decimal) return ElementKind::Decimal;
    if (PyLong_Check(first)) return ElementKind::Int;
    if (PyFloat_Check(first)) return ElementKind::Float;
    const std::optional<bool> range = is_psycopg_range(first);
    if (!range) return std::nullopt;
    if (*range) return ElementKind::Range;
    if (PyList_Check(first)) return ElementKind::Nested;
    // Bytes-like objects make a bytea array. Anything left, str included, makes a text array.
    if (array_element_kind(first)) return ElementKind::Bytes;
    return ElementKind::Str;
}

// Converts every element that is not None with `convert` (which gives an
// empty optional with an exception set on failure). Elements are read by
// index while the index is below both the starting and the current length:
// the conversions may run Python code that changes the list.
template <class T, class Convert>
std::optional<std::vector<std::optional<T>>> convert_elements(PyObject* list, Convert&& convert) {
    const Py_ssize_t start = PyList_GET_SIZE(list);
    std::vector<std::optional<T>> values;
    values.reserve(static_cast<std::size_t>(start));
    for (Py_ssize_t i = 0; i < start && i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        // None becomes an empty optional, which is a NULL element.
        if (item == Py_None) {
            values.emplace_back();
            continue;
        }
        // Held for the same reason as in json_array: the conversion may remove the item from the
        // list.
        PyRef held = PyRef::borrow(item);
        std::optional<T> value = convert(held.get());
        // The first element that fails ends the whole list, with that element's exception set.
        if (!value) return std::nullopt;
        values.emplace_back(std::move(*value));
    }
    return values;
}

template <class Array, class T, class Convert>
std::optional<ParamValue> typed_array(PyObject* list, Convert&& convert) {
    auto values = convert_elements<T>(list, std::forward<Convert>(convert));
    if (!values) return std::nullopt;
    return ParamValue(Array{std::move(*values)});
}

std::optional<ParamValue> nested_array(PyObject* list) {
    // For example, [[1, 2], [None]] gives the literal {{"1","2"},{NULL}}.
    auto tree = py_to_array(list, 0);
    if (!tree) return std::nullopt;
    return ParamValue(ParamValue::ArrayLiteral{array_literal_text(*tree)});
}

std::optional<core::CivilDateTime> array_timestamp(PyObject* item) {
    // Every element of a datetime array must be a datetime. A date, for example, raises ValueError
    // naming its type.
    if (!PyDateTime_Check(item)) {
        PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(item)));
        if (!name) return std::nullopt;
        PyErr_Format(PyExc_ValueError, "invalid datetime in array: '%U' object is not an instance of 'datetime'",
                     name.get());
        return std::nullopt;
    }
    // Only a tzinfo that is exactly datetime.timezone.utc uses the stored fields. A naive datetime
    // or another offset goes through isoformat, and a text parse_rfc3339 refuses raises
    // ValueError.
    if (PyDateTime_DATE_GET_TZINFO(item) == PyDateTime_TimeZone_UTC) {
        if (auto fields = stored_datetime(item)) return fields;
    }
    auto text = isoformat_text(item);
    if (!text) return std::nullopt;
    auto utc = core::parse_rfc3339(*text);
    if (!utc) {
        raise_text(PyExc_ValueError, std::string("invalid datetime in array: ").append(core::describe(utc.error())));
        return std::nullopt;
    }
    return *utc;
}

std::optional<ParamValue> text_array(PyObject* list) {
    const Py_ssize_t start = PyList_GET_SIZE(list);
    std::vector<std::optional<std::string>> values;
    values.reserve(static_cast<std::size_t>(start));
    for (Py_ssize_t i = 0; i < start && i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (item == Py_None) {
            values.emplace_back();
            continue;
        }
        // A list among texts makes the whole value a multi-dimensional
        // literal; the server checks that its dimensions agree.
        if (PyList_Check(item)) return nested_array(list);
        PyRef held = PyRef::borrow(item);
        // Each element goes through str(), so mixed types are accepted; for example, ["a", 1]
        // gives the texts "a" and "1".
        auto text = str_text(held.get());
        if (!text) return std::nullopt;
        values.emplace_back(std::move(*text));
    }
    return ParamValue(ParamValue::TextArray{std::move(values)});
}

std::optional<ParamValue> list_param(PyObject* list) {
    const Py_ssize_t size = PyList_GET_SIZE(list);
    // An empty list has no element to choose a type from, so it is sent as an empty text array.
    if (size == 0) return ParamValue(ParamValue::TextArray{});
    // Held, not borrowed: making the datetime API ready may run Python code,
    // and another thread could then change the list.
    PyRef first;
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (PyList_GET_ITEM(list, i) != Py_None) {
            first = PyRef::borrow(PyList_GET_ITEM(list, i));
            break;
        }
    }
    // A list of only None values keeps its length; for example, [None, None] gives a NullArray of
    // 2.
    if (!first) return ParamValue(ParamValue::NullArray{static_cast<std::size_t>(size)});
    // The capsule must be ready before element_kind uses PyDateTime_Check.
    if (!datetime_api_ready()) return std::nullopt;

    const std::optional<ElementKind> kind = element_kind(first.get());
    // The first element is released before the elements are converted, since the converters read
    // the list again.
    first.reset();
    if (!kind) return std::nullopt;
    switch (*kind) {
        case ElementKind::Bool:
            // Every element must be a bool or a numpy boolean. In [True, 1], the 1 raises
            // TypeError.
            return typed_array<ParamValue::BoolArray, bool>(list, [](PyObject* item) -> std::optional<bool> {
                const int truth = bool_like(item);
                if (truth >= 0) return truth == 1;
                if (truth == kNotBool) raise_not_instance(item, "bool");
                return std::nullopt;
            });
        case ElementKind::Int:
            // Elements go through __index__. A float raises TypeError, and a value outside 64 bits
            // raises OverflowError, failing the whole list.
            return typed_array<ParamValue::Int8Array, std::int64_t>(
                list, [](PyObject* item) -> std::optional<std::int64_t> {
                    const long long value = PyLong_AsLongLong(item);
                    if (value == -1 && PyErr_Occurred()) return std::nullopt;
                    return value;
                });
        case ElementKind::Float:
            // PyFloat_AsDouble also accepts ints and __index__ objects; for example, [1.5, 2]
            // gives 1.5 and 2.0.
            return typed_array<ParamValue::FloatArray, double>(list, [](PyObject* item) -> std::optional<double> {
                const double value = PyFloat_AsDouble(item);
                if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
                return value;
            });
        case ElementKind::Decimal:
            // The str() of each element is sent as numeric text, with no check that later elements
            // are Decimals.
            return typed_array<ParamValue::NumericArray, std::string>(list, str_text);
        case ElementKind::Uuid:
            return typed_array<ParamValue::UuidArray, core::UuidBytes>(
                list, [](PyObject* item) -> std::optional<core::UuidBytes> {
                    auto bytes = uuid_param_bytes(item);
                    // An ordinary failure is rewrapped as ValueError with the array prefix. An
                    // interrupt is left as it is.
                    if (!bytes) wrap_ordinary_exception("invalid UUID in array: ");
                    return bytes;
                });
        case ElementKind::Datetime:
            return typed_array<ParamValue::TimestampTzArray, core::CivilDateTime>(list, array_timestamp);
        case ElementKind::Date:
            return typed_array<ParamValue::DateArray, core::CivilDate>(
                list, [](PyObject* item) -> std::optional<core::CivilDate> {
                    std::optional<core::CivilDate> date;
                    // A datetime is refused here even though it is a date subclass, so a datetime
                    // among dates raises ValueError.
                    if (PyDate_Check(item) && !PyDateTime_Check(item)) date = stored_date(item);
                    if (!date) PyErr_SetString(PyExc_ValueError, "invalid date in array");
                    return date;
                });
        case ElementKind::Bytes:
            return typed_array<ParamValue::BytesArray, std::string>(
                list, [](PyObject* item) -> std::optional<std::string> {
                    auto bytes = byte_sequence(item);
                    if (!bytes) wrap_ordinary_exception("invalid bytes in array: ");
                    return bytes;
                });
        case ElementKind::Range:
            // Each range becomes its literal text, so the array is sent as a text array.
            return typed_array<ParamValue::TextArray, std::string>(list, range_to_param);
        case ElementKind::Json:
            return typed_array<ParamValue::JsonArray, core::JsonValue>(
                list, [](PyObject* item) -> std::optional<core::JsonValue> {
                    // Json wrappers are unwrapped per element. Other elements, such as dicts,
                    // convert directly.
                    if (is_json_wrapper_type(Py_TYPE(item))) return wrapped_json(item);
                    return py_to_json(item);
                });
        case ElementKind::Nested: return nested_array(list);
        case ElementKind::Str: return text_array(list);
    }
    // Every ElementKind returns inside the switch. This return only completes the function's path.
    return std::nullopt;
}

void append_quoted_element(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

// Appends the quoted str() of a range bound; nothing for None (unbounded).
bool append_range_bound(std::string& out, PyObject* range, const char* attribute) {
    PyRef bound = PyRef::steal(PyObject_GetAttrString(range, attribute));
    if (!bound) return false;
    // An unbounded side writes nothing. For example, lower None, upper 5 and flags "[)" give
    // [,"5").
    if (bound.get() == Py_None) return true;
    auto text = str_text(bound.get());
    if (!text) return false;
    append_quoted_element(out, *text);
    return true;
}

}  // namespace

// ---- public --------------------------------------------------------------------

std::optional<ParamValue> py_to_param(PyObject* obj) {
    // The exact-type tests below compare type pointers, so subclasses skip them and reach the
    // later tests.
    if (obj == Py_None) return ParamValue(ParamValue::Null{});
    PyTypeObject* type = Py_TYPE(obj);

    // The common types by their exact type, without a Python call.
    if (type == &PyUnicode_Type) {
        // An exact str with a lone surrogate fails the conversion. A str subclass with one is
        // later sent as its lossy str().
        auto text = strict_utf8(obj);
        if (!text) return std::nullopt;
        return ParamValue(ParamValue::Text{std::move(*text)});
    }
    if (type == &PyBool_Type) return ParamValue(ParamValue::Bool{obj == Py_True});
    if (type == &PyLong_Type) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow == 0) return ParamValue(ParamValue::Int{value});
        // Beyond 64 bits: the exact digits, never a rounded double.
        auto digits = str_text(obj);
        if (!digits) return std::nullopt;
        return ParamValue(ParamValue::Numeric{std::move(*digits)});
    }
    // An exact float is sent as it is, NaN and infinities included, unlike in JSON.
    if (type == &PyFloat_Type) return ParamValue(ParamValue::Float{PyFloat_AS_DOUBLE(obj)});
    if (type == &PyList_Type) return list_param(obj);
    if (type == &PyBytes_Type) {
        return ParamValue(
            ParamValue::Bytes{std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)))});
    }

    // Dict subclasses are also sent as JSON.
    if (PyDict_Check(obj)) {
        auto json = py_to_json(obj);
        if (!json) return std::nullopt;
        return ParamValue(ParamValue::Json{std::move(*json)});
    }
    if (is_json_wrapper_type(type)) {
        auto json = wrapped_json(obj);
        if (!json) return std::nullopt;
        return ParamValue(ParamValue::Json{std::move(*json)});
    }

    // The capsule must be ready before the PyDateTime macros below. If the import fails, the
    // conversion fails with its exception.
    if (!datetime_api_ready()) return std::nullopt;
    // Checked before PyDate_Check, because a datetime is also a date.
    if (PyDateTime_Check(obj)) return datetime_param(obj);
    if (PyDate_Check(obj)) {
        // A date whose fields are refused is sent as its str().
        if (auto date = stored_date(obj)) return ParamValue(ParamValue::Date{*date});
        auto text = str_text(obj);
        if (!text) return std::nullopt;
        return ParamValue(ParamValue::Text{std::move(*text)});
    }

    const std::optional<bool> uuid = is_instance_cached(obj, uuid_class);
    if (!uuid) return std::nullopt;
    if (*uuid) {
        // The UUID's integer is turned into 16 bytes. If that fails, its str() is parsed, and a
        // text that is not a UUID is sent as plain Text.
        if (auto bytes = uuid_param_bytes(obj)) return ParamValue(ParamValue::Uuid{*bytes});
        if (!discard_ordinary_error()) return std::nullopt;
        auto text = str_text(obj);
        if (!text) return std::nullopt;
        if (auto parsed = core::parse_uuid(*text)) return ParamValue(ParamValue::Uuid{*parsed});
        return ParamValue(ParamValue::Text{std::move(*text)});
    }
    const std::optional<bool> decimal = is_instance_cached(obj, decimal_class);
    if (!decimal) return std::nullopt;
    if (*decimal) {
        // For example, Decimal("1.50") is sent as the text 1.50, so its scale is kept.
        auto text = str_text(obj);
        if (!text) return std::nullopt;
        return ParamValue(ParamValue::Numeric{std::move(*text)});
    }

    // Reached only by types not matched above, so numpy booleans are bound as Bool rather than as
    // integers.
    const int truth = bool_like(obj);
    if (truth >= 0) return ParamValue(ParamValue::Bool{truth == 1});
    if (truth == kBoolFailed && !discard_ordinary_error()) return std::nullopt;

    // Objects without the slots would only raise TypeError here, which the
    // conversion would drop; skipping them spares making the exception.
    if (PyLong_Check(obj) || has_index(type)) {
        // An empty result with nothing raised means no integer came, and the float route is tried
        // next.
        if (auto integer = integer_param(obj)) return integer;
        if (PyErr_Occurred()) return std::nullopt;
    }
    // Float subclasses keep their double value.
    if (PyFloat_Check(obj)) return ParamValue(ParamValue::Float{PyFloat_AS_DOUBLE(obj)});
    if (has_float(type) || has_index(type)) {
        const double value = PyFloat_AsDouble(obj);
        // A value from __float__ or __index__. An ordinary failure is dropped and the later routes
        // are tried.
        if (!(value == -1.0 && PyErr_Occurred())) return ParamValue(ParamValue::Float{value});
        if (!discard_ordinary_error()) return std::nullopt;
    }

    // List subclasses go through the same element-kind choice.
    if (PyList_Check(obj)) return list_param(obj);
    // A bytearray is bytes-like everywhere else (in lists, bytes(), the
    // buffer protocol), so it is bound as bytes, not as the text of its repr;
    // so is an object whose class defines __buffer__ (its __buffer__ failing
    // with an ordinary error, it goes as its str()).
    if (type_named(type, "bytes") || type_named(type, "memoryview") || PyBytes_Check(obj) ||
        PyByteArray_Check(obj) || defines_python_buffer(type)) {
        // A bytes-like object that gives no bytes is sent as its str().
        return bytes_or_text(obj);
    }
    if (PyUnicode_Check(obj)) {
        // The strict error for a lone surrogate is dropped, and the value falls through to its
        // lossy str().
        if (auto text = strict_utf8(obj)) return ParamValue(ParamValue::Text{std::move(*text)});
        if (!discard_ordinary_error()) return std::nullopt;
    }
    const std::optional<bool> range = is_psycopg_range(obj);
    if (!range) return std::nullopt;
    if (*range) {
        auto text = range_to_param(obj);
        if (!text) return std::nullopt;
        return ParamValue(ParamValue::Text{std::move(*text)});
    }
    auto text = str_text(obj);
    if (!text) return std::nullopt;
    return ParamValue(ParamValue::Text{std::move(*text)});
}

std::optional<std::vector<ParamValue>> collect_params(std::span<const PyRef> params) {
    // The Bind message counts its values in 16 bits. Past that no statement
    // can take them, and a prepared one would be parsed by the server first.
    if (params.size() > kMaxParams) {
        PyErr_Format(PyExc_ValueError, "too many parameters: %zu given, the protocol allows at most %zu",
                     params.size(), kMaxParams);
        return std::nullopt;
    }
    std::vector<ParamValue> values;
    values.reserve(params.size());
    for (const PyRef& param : params) {
        // The first parameter that fails ends collection with its exception set, and the values
        // made so far are discarded.
        auto value = py_to_param(param.get());
        if (!value) return std::nullopt;
        values.push_back(std::move(*value));
    }
    return values;
}

// JSON conversion starts at depth 0, with the outermost container counted as depth 0.
std::optional<core::JsonValue> py_to_json(PyObject* obj) { return json_of(obj, 0); }

std::optional<ArrayLiteralNode> py_to_array(PyObject* obj, int depth) {
    // None becomes the unquoted NULL element.
    if (obj == Py_None) return ArrayLiteralNode{ArrayLiteralNode::Null{}};
    if (PyList_Check(obj)) {
        // The outermost list is at depth 0, so six levels of lists are allowed. A seventh list, at
        // depth 6, raises.
        if (depth >= 6) {
            PyErr_SetString(PyExc_ValueError, "array nested deeper than PostgreSQL's 6 dimensions");
            return std::nullopt;
        }
        const Py_ssize_t start = PyList_GET_SIZE(obj);
        ArrayLiteralNode::List list;
        list.items.reserve(static_cast<std::size_t>(start));
        // The index is bounded by both the starting and the current length, as in the other list
        // walks.
        for (Py_ssize_t i = 0; i < start && i < PyList_GET_SIZE(obj); ++i) {
            PyRef item = PyRef::borrow(PyList_GET_ITEM(obj, i));
            auto node = py_to_array(item.get(), depth + 1);
            if (!node) return std::nullopt;
            list.items.push_back(std::move(*node));
        }
        return ArrayLiteralNode{std::move(list)};
    }
    // Bytes-like elements become bytea hex text. For example, the bytes 01 and ff give \x01ff,
    // which is quoted later as "\\x01ff".
    if (array_element_kind(obj)) {
        auto bytes = byte_sequence(obj);
        if (!bytes) return std::nullopt;
        static constexpr char kHex[] = "0123456789abcdef";
        std::string text = "\\x";
        text.reserve(2 + bytes->size() * 2);
        for (unsigned char byte : *bytes) {
            // The high nibble is written first; for example, 0xAB gives 'a' then 'b'.
            text.push_back(kHex[byte >> 4]);
            text.push_back(kHex[byte & 0x0F]);
        }
        return ArrayLiteralNode{ArrayLiteralNode::Text{std::move(text)}};
    }
    auto text = str_text(obj);
    if (!text) return std::nullopt;
    return ArrayLiteralNode{ArrayLiteralNode::Text{std::move(*text)}};
}

namespace {

void append_array_literal(std::string& out, const ArrayLiteralNode& node) {
    // Null is written unquoted, text is written quoted, and a list is written in braces with its
    // items separated by commas.
    if (std::holds_alternative<ArrayLiteralNode::Null>(node.value)) {
        out += "NULL";
    } else if (const auto* text = std::get_if<ArrayLiteralNode::Text>(&node.value)) {
        append_quoted_element(out, text->value);
    } else {
        const auto& list = std::get<ArrayLiteralNode::List>(node.value);
        out.push_back('{');
        for (std::size_t i = 0; i < list.items.size(); ++i) {
            if (i > 0) out.push_back(',');
            append_array_literal(out, list.items[i]);
        }
        out.push_back('}');
    }
}

}  // namespace

std::string array_literal_text(const ArrayLiteralNode& node) {
    std::string out;
    append_array_literal(out, node);
    return out;
}

DatetimeRoute classify_datetime(PyObject* dt) {
    PyObject* tzinfo = PyDateTime_DATE_GET_TZINFO(dt);
    if (tzinfo == Py_None) {
        if (auto fields = stored_datetime(dt)) return {DatetimeRoute::Kind::Naive, *fields};
    } else if (tzinfo == PyDateTime_TimeZone_UTC) {
        if (auto fields = stored_datetime(dt)) return {DatetimeRoute::Kind::Utc, *fields};
    }
    // Empty fields: the caller must use isoformat for this route.
    return {DatetimeRoute::Kind::Isoformat, {}};
}

std::optional<core::UuidBytes> uuid_param_bytes(PyObject* obj) {
    PyRef name = int_attr_name.get();
    // Empty when the cached attribute name could not be obtained.
    if (!name) return std::nullopt;
    PyRef attribute = PyRef::steal(PyObject_GetAttr(obj, name.get()));
    if (!attribute) return std::nullopt;
    // The attribute must give an int through __index__.
    PyRef number = PyRef::steal(PyNumber_Index(attribute.get()));
    if (!number) return std::nullopt;
    // Negative values are refused before the byte conversion, which is done as unsigned.
    if (_PyLong_Sign(number.get()) < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
        return std::nullopt;
    }
    core::UuidBytes bytes{};
    auto* as_long = reinterpret_cast<PyLongObject*>(number.get());
#if PY_VERSION_HEX >= 0x030D0000
    // The value is written big-endian and unsigned into 16 bytes. For example, 1 gives fifteen
    // zero bytes and then 01. A value of 2^128 or more raises OverflowError.
    const int rc = _PyLong_AsByteArray(as_long, bytes.data(), bytes.size(), 0, 0, 1);
#else
    const int rc = _PyLong_AsByteArray(as_long, bytes.data(), bytes.size(), 0, 0);
#endif
    if (rc < 0) return std::nullopt;
    return bytes;
}

std::optional<bool> is_instance_cached(PyObject* obj, CachedPyObject& slot) {
    PyRef cls = slot.get();
    if (!cls) {
        // A class that cannot be obtained counts as not an instance. Only a failure that is not
        // ordinary gives an empty result.
        if (PyErr_Occurred() && !discard_ordinary_error()) return std::nullopt;
        return false;
    }
    // The test may run a class's __instancecheck__, which can raise.
    const int found = PyObject_IsInstance(obj, cls.get());
    if (found < 0) {
        if (!discard_ordinary_error()) return std::nullopt;
        return false;
    }
    return found == 1;
}

std::optional<bool> is_psycopg_range(PyObject* obj) { return is_instance_cached(obj, range_class); }

std::optional<std::string> range_to_param(PyObject* range) {
    PyRef bounds = PyRef::steal(PyObject_GetAttrString(range, "bounds"));
    if (!bounds) return std::nullopt;
    // A bounds value that is not a str raises TypeError naming its type.
    if (!PyUnicode_Check(bounds.get())) {
        raise_not_instance(bounds.get(), "str");
        return std::nullopt;
    }
    auto flags = strict_utf8(bounds.get());
    if (!flags) return std::nullopt;
    // A bounds str with no characters gives the range literal empty.
    if (flags->empty()) return std::string("empty");
    // Only the four bracket pairs are accepted. Any other value raises ValueError that quotes it.
    if (*flags != "[)" && *flags != "[]" && *flags != "()" && *flags != "(]") {
        raise_text(PyExc_ValueError, "bound flags not valid: " + debug_quote(*flags));
        return std::nullopt;
    }
    // For example, bounds "[)" with lower 1 and upper 5 give ["1","5").
    std::string text(1, (*flags)[0]);
    if (!append_range_bound(text, range, "lower")) return std::nullopt;
    text.push_back(',');
    if (!append_range_bound(text, range, "upper")) return std::nullopt;
    text.push_back((*flags)[1]);
    return text;
}

bool array_element_kind(PyObject* obj) {
    // Bytes, bytearray and memoryview count as bytes-like, as does any class that defines a
    // Python-level buffer.
    if (PyBytes_Check(obj)) return true;
    PyTypeObject* type = Py_TYPE(obj);
    return type_named(type, "bytearray") || type_named(type, "memoryview") || defines_python_buffer(type);
}

}  // namespace zun::py
