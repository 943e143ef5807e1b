/*
 * Turns PostgreSQL column values into Python objects under the interpreter lock. decode_column
 * gives NULL as None, then tries fast_column, which goes straight from a built-in type's wire
 * bytes to an object; any other type goes through core::decode_row_column and value_to_py, which
 * visits each alternative of the DecodedValue variant and recurses into lists, ranges and JSON
 * trees. ColumnDecoder picks a path once per column, and its array() reads one-dimensional arrays
 * of fixed-width elements, giving nullptr to leave any other layout to general(). The datetime
 * constructors come from the module's capsule, loaded on first use. The date, time, interval,
 * decimal and uuid builders clear their own errors and give an empty result, and their callers
 * then raise a message carrying the 22P02 code.
 */
#include "python/conversions/value_to_py.hpp"

#include "common/error_source.hpp"
#include "common/quote.hpp"
#include "core/codecs/datetime.hpp"
#include "core/codecs/json.hpp"
#include "core/codecs/numeric.hpp"
#include "core/codecs/primitive.hpp"
#include "core/codecs/text.hpp"
#include "core/codecs/uuid_text.hpp"
#include "core/values/decode_row_column.hpp"
#include "core/outcomes/driver_error.hpp"
#include "python/capi/ordinary_error.hpp"
#include "python/conversions/cached_py_object.hpp"
#include "python/conversions/call_with_str.hpp"
#include "python/conversions/errors_to_py.hpp"

#include <datetime.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zun::py {

using core::DecodedValue;

namespace {

// The datetime constructors come from the module's capsule: no class call
// and no argument tuple per value. Fetched under the interpreter lock on
// first need; not call_once, since the import may release the lock and
// another thread must then be free to run its own import.
bool datetime_api_ready() {
    if (PyDateTimeAPI != nullptr) return true;
    // PyDateTime_IMPORT stores the capsule's table in PyDateTimeAPI, so a failed import leaves it
    // null and this returns false.
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

// For the functions that give nothing: drop whatever was raised.
PyRef nothing() {
    // Whatever the constructor raised is cleared, so the caller can raise its own error in its
    // place, as out_of_range_error does.
    PyErr_Clear();
    return {};
}

// Takes ownership of the new reference str_of_utf8 returns; a null result stays an empty PyRef,
// with str_of_utf8's exception still set.
PyRef str_from(std::string_view text) { return PyRef::steal(str_of_utf8(text.data(), text.size())); }

// Floor division and its remainder, as Python normalises a timedelta.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // C++ division truncates toward zero, so a quotient with a nonzero remainder and operands of
    // opposite signs is one too high: a = -1, b = 1000000 gives q = 0, then -1.
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct TimeFields {
    int hour;
    int minute;
    int second;
    int microsecond;
};

// Sub-microsecond digits are cut off: Python's times stop at microseconds.
TimeFields time_fields(std::uint32_t seconds, std::uint32_t nanoseconds) {
    // For example, seconds 3661 and nanoseconds 1500 give 1:01:01 and 1 microsecond.
    return {static_cast<int>(seconds / 3600), static_cast<int>((seconds / 60) % 60), static_cast<int>(seconds % 60),
            static_cast<int>(nanoseconds / 1000)};
}

// Shared by timestamp_to_py (tzinfo None, a naive datetime) and timestamptz_to_py (the UTC
// singleton); a date or time Python cannot hold gives an empty result with no error set.
PyRef datetime_with_zone(const DecodedValue::DateTime& value, PyObject* tzinfo) {
    if (!datetime_api_ready()) return nothing();
    const TimeFields t = time_fields(value.seconds, value.nanoseconds);
    PyObject* made = PyDateTimeAPI->DateTime_FromDateAndTime(value.date.year, value.date.month, value.date.day, t.hour,
                                                             t.minute, t.second, t.microsecond, tzinfo,
                                                             PyDateTimeAPI->DateTimeType);
    if (made == nullptr) return nothing();
    return PyRef::steal(made);
}

PyRef timetz_to_py(const DecodedValue::TimeTz& value) {
    PyRef made;
    if (datetime_api_ready()) {
        // The normalise flag is 1, so a negative offset such as -3600 seconds becomes days -1,
        // seconds 82800, which is the form timedelta keeps, and the zone built from it is one hour
        // behind UTC.
        PyRef offset = PyRef::steal(
            PyDateTimeAPI->Delta_FromDelta(0, value.offset_seconds, 0, 1, PyDateTimeAPI->DeltaType));
        // The zone is only made if the offset was, and a null name gives a fixed-offset zone with
        // no name of its own.
        PyRef zone = offset ? PyRef::steal(PyDateTimeAPI->TimeZone_FromTimeZone(offset.get(), nullptr)) : PyRef();
        if (zone) {
            const TimeFields t = time_fields(value.seconds, value.nanoseconds);
            made = PyRef::steal(PyDateTimeAPI->Time_FromTime(t.hour, t.minute, t.second, t.microsecond, zone.get(),
                                                             PyDateTimeAPI->TimeType));
        }
    }
    // Any failure above, whether the capsule, the offset, the zone or the time, ends here: its
    // exception is cleared and db_error_to_py's result for a 22P02 driver error is given in its
    // place.
    if (made) return made;
    PyErr_Clear();
    return PyRef::steal(db_error_to_py(core::DriverError{
        "[22P02] timetz value is outside the range Python can represent", core::DriverErrorKind::Other, nullptr}));
}

PyRef numeric_to_py(std::string_view text) {
    // decimal_from_text gives an empty result with no error set when the Decimal class is missing
    // or refuses the text, and the value then arrives as its text as a str.
    if (PyRef decimal = decimal_from_text(text)) return decimal;
    return str_from(text);
}

PyRef uuid_value_to_py(const std::array<std::uint8_t, 16>& bytes) {
    // The fast path builds the UUID from its integer; the slow path goes through the text form and
    // ends at a plain str.
    if (PyRef uuid = uuid_to_py(bytes)) return uuid;
    return uuid_to_py_slow(bytes);
}

// A range's bound: None for an unbounded side.
PyRef bound_to_py(std::unique_ptr<DecodedValue>& bound) {
    // A null bound pointer is the unbounded side; otherwise the bound is moved out and converted
    // like any other value, so a bound of any decoded kind works.
    if (!bound) return PyRef::borrow(Py_None);
    return value_to_py(std::move(*bound));
}

PyRef range_to_py(DecodedValue::Range&& range) {
    // Looked up first, also for an empty range: without psycopg no range
    // value can be made at all.
    PyRef cls = range_class.get();
    if (!cls) return cannot_import_error("psycopg.types.range.Range");
    PyRef lower = bound_to_py(range.lower);
    if (!lower) return {};
    PyRef upper = bound_to_py(range.upper);
    if (!upper) return {};
    // Empty bounds text is what marks the empty range here, and it is made as Range(empty=True).
    if (range.bounds.empty()) {
        PyRef args = PyRef::steal(PyTuple_New(0));
        PyRef kwargs = PyRef::steal(PyDict_New());
        // A failed tuple, dict or set leaves its own exception set, and the empty result passes it
        // on.
        if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "empty", Py_True) < 0) return {};
        return PyRef::steal(PyObject_Call(cls.get(), args.get(), kwargs.get()));
    }
    PyRef bounds = str_from(range.bounds);
    if (!bounds) return {};
    // The bounds text, such as "[)", is passed with both bounds as Range's third positional
    // argument.
    PyObject* args[] = {lower.get(), upper.get(), bounds.get()};
    return PyRef::steal(PyObject_Vectorcall(cls.get(), args, 3, nullptr));
}

PyRef multirange_to_py(DecodedValue::Multirange&& multirange) {
    // The ranges are moved out so that each one can be consumed by range_to_py, with its bounds
    // moved into value_to_py.
    std::vector<DecodedValue::Range> ranges = std::move(multirange.ranges);
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ranges.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        PyRef item = range_to_py(std::move(ranges[i]));
        if (!item) return {};
        // PyList_SET_ITEM takes the item's reference, and an early return frees the list together
        // with the items already stored.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    // An empty multirange makes no Range, so this lookup can be the first to find psycopg missing.
    PyRef cls = multirange_class.get();
    if (!cls) return cannot_import_error("psycopg.types.multirange.Multirange");
    return PyRef::steal(PyObject_CallOneArg(cls.get(), list.get()));
}

PyRef list_to_py(DecodedValue::List&& list) {
    // Each element is moved into value_to_py, so a nested array becomes nested lists, and a NULL
    // element becomes None.
    std::vector<DecodedValue> items = std::move(list.items);
    PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!out) return {};
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyRef item = value_to_py(std::move(items[i]));
        if (!item) return {};
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return out;
}

// A field of a fast-path type that its decoder refused: the client error the
// engine would give for that column, with the column named.
PyRef refused_field(std::string reason, std::string_view column_name, std::size_t index,
                    const wire::PgType& type) {
    // The reason is wrapped as a client error at the column's index, and column_error_context then
    // adds the column's name and type to the message.
    return column_error_context(wire::Error::from_sql(make_message_error(std::move(reason)), index), column_name,
                                type);
}

// A field that is UTF-8 text on the wire, made into a str straight from the
// row's buffer. The codec is asked why only when Python refuses the bytes.
PyRef text_field(std::string_view text, std::string_view column_name, std::size_t index,
                 const wire::PgType& type) {
    // Python's own UTF-8 decoder checks the bytes; text_refused is asked only when it refuses
    // them.
    if (PyObject* made = str_of_utf8(text.data(), text.size())) return PyRef::steal(made);
    return text_refused(text, column_name, index, type);
}

}  // namespace

PyRef text_refused(std::string_view text, std::string_view column_name, std::size_t index,
                   const wire::PgType& type) {
    // Only a decode failure is replaced: any other error, such as a failed allocation, stays
    // raised and an empty result goes back.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return {};
    // The raised exception is taken off the thread so that the codec can be asked for a reason; if
    // it has none, the exception is put back unchanged.
    PyRef raised = PyRef::steal(PyErr_GetRaisedException());
    auto failure = core::utf8_failure(text);
    if (!failure) {
        PyErr_SetRaisedException(raised.release());
        return {};
    }
    // Here the taken UnicodeDecodeError is dropped with `raised`, and the column error stands in
    // its place.
    return refused_field(std::move(*failure), column_name, index, type);
}

namespace {

// The built-in types with a direct path from wire bytes to a Python object;
// nothing for the other types. `raw` is a non-NULL field.
std::optional<PyRef> fast_column(std::string_view column_name, std::size_t index, const wire::PgType& type,
                                 std::string_view raw) {
    // Every refusal below is reported with the same column name, index and type.
    const auto refused = [&](std::string reason) { return refused_field(std::move(reason), column_name, index, type); };
    switch (type.oid()) {
        case 16: {  // bool
            auto value = core::decode_bool(raw);
            if (!value) return refused(std::move(value).error());
            return PyRef::borrow(*value ? Py_True : Py_False);
        }
        case 17:  // bytea
            return PyRef::steal(PyBytes_FromStringAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size())));
        case 18: {  // "char"
            auto value = core::decode_char(raw);
            if (!value) return refused(std::move(value).error());
            return PyRef::steal(PyUnicode_FromOrdinal(*value));
        }
        case 19:    // name
        case 25:    // text
        case 1042:  // bpchar
        case 1043:  // varchar
            return text_field(raw, column_name, index, type);
        case 20: {  // int8
            auto value = core::decode_int8(raw);
            if (!value) return refused(std::move(value).error());
            // int_of shares the ints in [0, 65536): an int8 of 42 is the one shared object, while
            // -1 wraps to a huge unsigned index and is made by PyLong_FromLongLong.
            return PyRef::steal(int_of(*value));
        }
        case 21: {  // int2
            auto value = core::decode_int2(raw);
            if (!value) return refused(std::move(value).error());
            return PyRef::steal(int_of(*value));
        }
        case 23: {  // int4
            auto value = core::decode_int4(raw);
            if (!value) return refused(std::move(value).error());
            return PyRef::steal(int_of(*value));
        }
        case 700: {  // float4
            auto value = core::decode_float4(raw);
            if (!value) return refused(std::move(value).error());
            // The float4 is widened to a double, which holds every float exactly.
            return PyRef::steal(PyFloat_FromDouble(*value));
        }
        case 701: {  // float8
            auto value = core::decode_float8(raw);
            if (!value) return refused(std::move(value).error());
            return PyRef::steal(PyFloat_FromDouble(*value));
        }
        case 114: {  // json
            auto tree = core::parse_json(raw);
            if (!tree) return refused(std::move(tree).error());
            // json is parsed into a tree and built as dicts, lists and scalars; jsonb below is
            // left as its text.
            return json_to_py(*tree);
        }
        case 3802: {  // jsonb: its text as str, not parsed
            // A leading byte 1 is the jsonb binary format's version, and the text follows it; any
            // other form is handed to RawJsonText, which can refuse it.
            if (!raw.empty() && raw.front() == 1) return text_field(raw.substr(1), column_name, index, type);
            auto text = core::RawJsonText::from_sql(type, raw);
            if (!text) return refused(std::move(text).error());
            return text_field(text->text, column_name, index, type);
        }
        case 1082: {  // date
            auto value = core::decode_date(raw);
            if (!value) return refused(std::move(value).error());
            // A decoded date can still be one Python has no date for, such as a year beyond 9999,
            // and that becomes the out-of-range error.
            if (PyRef made = date_to_py(value->value)) return made;
            return out_of_range_error("date");
        }
        case 1083: {  // time
            auto value = core::decode_time(raw);
            if (!value) return refused(std::move(value).error());
            if (PyRef made = time_to_py(value->seconds, value->nanoseconds)) return made;
            return out_of_range_error("time");
        }
        case 1114: {  // timestamp
            auto value = core::decode_timestamp(raw);
            if (!value) return refused(std::move(value).error());
            if (PyRef made = timestamp_to_py(*value)) return made;
            return out_of_range_error("timestamp");
        }
        case 1184: {  // timestamptz
            auto value = core::decode_timestamp(raw);
            if (!value) return refused(std::move(value).error());
            // The value is made in UTC, with datetime.timezone.utc as its zone.
            if (PyRef made = timestamptz_to_py(*value)) return made;
            return out_of_range_error("timestamptz");
        }
        case 1186: {  // interval
            auto value = core::PgInterval::from_sql(raw);
            if (!value) return refused(std::move(value).error());
            // The interval is reduced to the days, seconds and microseconds that timedelta takes,
            // and interval_to_timedelta then normalises them.
            const DecodedValue::Interval interval = core::interval_days(*value);
            if (PyRef made = interval_to_timedelta(interval.days, interval.seconds, interval.microseconds)) {
                return made;
            }
            return out_of_range_error("interval");
        }
        case 1700: {  // numeric
            auto value = core::PgNumericText::from_sql(raw);
            if (!value) return refused(std::move(value).error());
            return numeric_to_py(value->text);
        }
        case 2950: {  // uuid
            auto value = core::decode_uuid(raw);
            if (!value) return refused(std::move(value).error());
            return uuid_value_to_py(*value);
        }
        default:
            break;
    }
    // Types that core::is_oid_like accepts are read as their numeric value and go through int_of
    // like the other integers.
    if (core::is_oid_like(type.oid())) {
        auto value = core::PgOid::from_sql(type, raw);
        if (!value) return refused(std::move(value).error());
        return PyRef::steal(int_of(value->value));
    }
    // No direct path for this type: decode_column goes on to the general decoder.
    return std::nullopt;
}

}  // namespace

PyRef value_to_py(DecodedValue&& value) {
    // The value is moved into a local so the variant can be visited as an rvalue, and the list,
    // range and multirange alternatives can be moved out of it.
    DecodedValue owned = std::move(value);
    return std::visit(
        [](auto&& v) -> PyRef {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, DecodedValue::Null>) {
                return PyRef::borrow(Py_None);
            } else if constexpr (std::is_same_v<V, DecodedValue::Bool>) {
                return PyRef::borrow(v.value ? Py_True : Py_False);
            } else if constexpr (std::is_same_v<V, DecodedValue::Int>) {
                return PyRef::steal(int_of(v.value));
            } else if constexpr (std::is_same_v<V, DecodedValue::Float>) {
                return PyRef::steal(PyFloat_FromDouble(v.value));
            } else if constexpr (std::is_same_v<V, DecodedValue::Text> || std::is_same_v<V, DecodedValue::JsonbText>) {
                // jsonb that reaches the general path also stays text, the same as on the fast
                // path.
                return str_from(v.value);
            } else if constexpr (std::is_same_v<V, DecodedValue::Bytes>) {
                return PyRef::steal(PyBytes_FromStringAndSize(v.value.data(), static_cast<Py_ssize_t>(v.value.size())));
            } else if constexpr (std::is_same_v<V, DecodedValue::Json>) {
                return json_to_py(v.value);
            } else if constexpr (std::is_same_v<V, DecodedValue::Numeric>) {
                return numeric_to_py(v.text);
            } else if constexpr (std::is_same_v<V, DecodedValue::List>) {
                return list_to_py(std::move(v));
            } else if constexpr (std::is_same_v<V, DecodedValue::Interval>) {
                // The same normalisation and range check as on the fast path, through
                // interval_to_timedelta.
                if (PyRef made = interval_to_timedelta(v.days, v.seconds, v.microseconds)) return made;
                return out_of_range_error("interval");
            } else if constexpr (std::is_same_v<V, DecodedValue::Date>) {
                if (PyRef made = date_to_py(v.value)) return made;
                return out_of_range_error("date");
            } else if constexpr (std::is_same_v<V, DecodedValue::Time>) {
                if (PyRef made = time_to_py(v.seconds, v.nanoseconds)) return made;
                return out_of_range_error("time");
            } else if constexpr (std::is_same_v<V, DecodedValue::TimeTz>) {
                return timetz_to_py(v);
            } else if constexpr (std::is_same_v<V, DecodedValue::TimestampTz>) {
                if (PyRef made = timestamptz_to_py(v)) return made;
                return out_of_range_error("timestamptz");
            } else if constexpr (std::is_same_v<V, DecodedValue::Timestamp>) {
                if (PyRef made = timestamp_to_py(v)) return made;
                return out_of_range_error("timestamp");
            } else if constexpr (std::is_same_v<V, DecodedValue::Uuid>) {
                return uuid_value_to_py(v.bytes);
            } else if constexpr (std::is_same_v<V, DecodedValue::Range>) {
                return range_to_py(std::move(v));
            } else {
                // The static_assert makes the build fail if DecodedValue gains an alternative that
                // no branch above handles.
                static_assert(std::is_same_v<V, DecodedValue::Multirange>);
                return multirange_to_py(std::move(v));
            }
        },
        std::move(owned).storage());
}

PyRef decode_column(std::string_view column_name, std::size_t index, const wire::PgType& type,
                    std::optional<std::string_view> raw) {
    // NULL is None for every type, before any decoder sees the field.
    if (!raw) return PyRef::borrow(Py_None);
    if (type.is_builtin()) {
        // fast_column gives nothing for built-in types without a direct path, and those fall
        // through to the general decoder.
        if (std::optional<PyRef> made = fast_column(column_name, index, type, *raw)) return std::move(*made);
    }
    auto decoded = core::decode_row_column(column_name, index, type, raw);
    // A refusal from the general decoder becomes a driver error whose message begins with the
    // 22P02 code.
    if (!decoded) {
        return PyRef::steal(db_error_to_py(
            core::DriverError{"[22P02] " + decoded.error().to_string(), core::DriverErrorKind::Other, nullptr}));
    }
    return value_to_py(std::move(decoded).value());
}

namespace {

// The fixed-width way of a built-in type's values, General for the others.
// Text is left out: its element values go through the general path.
ColumnDecoder::Path fixed_path(std::uint32_t oid) noexcept {
    using Path = ColumnDecoder::Path;
    // Only these six types have a fixed width; every other element type, text included, keeps the
    // constructor from choosing Path::Array.
    switch (oid) {
        case 16: return Path::Bool;
        case 20: return Path::Int8;
        case 21: return Path::Int2;
        case 23: return Path::Int4;
        case 700: return Path::Float4;
        case 701: return Path::Float8;
        default: return Path::General;
    }
}

// The width of a fixed-width way's values.
constexpr std::size_t fixed_width(ColumnDecoder::Path path) noexcept {
    using Path = ColumnDecoder::Path;
    switch (path) {
        // The wire width of one element, such as 8 for int8 and float8; 0 for paths that have no
        // fixed width.
        case Path::Bool: return 1;
        case Path::Int2: return 2;
        case Path::Int4:
        case Path::Float4: return 4;
        case Path::Int8:
        case Path::Float8: return 8;
        default: return 0;
    }
}

// A new reference to the Python object of one value of the fixed-width way
// Element, of exactly fixed_width(Element) bytes at `p`.
template <ColumnDecoder::Path Element>
PyObject* fixed_value(const char* p) {
    using Path = ColumnDecoder::Path;
    if constexpr (Element == Path::Bool) {
        // Any nonzero byte is true.
        return Py_NewRef(*p != 0 ? Py_True : Py_False);
    } else if constexpr (Element == Path::Int2) {
        return int_of(load_be<std::int16_t>(p));
    } else if constexpr (Element == Path::Int4) {
        return int_of(load_be<std::int32_t>(p));
    } else if constexpr (Element == Path::Int8) {
        return int_of(load_be<std::int64_t>(p));
    } else if constexpr (Element == Path::Float4) {
        // The four bytes are the float's bit pattern, taken back with bit_cast and then widened to
        // a double.
        return PyFloat_FromDouble(std::bit_cast<float>(load_be<std::uint32_t>(p)));
    } else {
        static_assert(Element == Path::Float8);
        return PyFloat_FromDouble(std::bit_cast<double>(load_be<std::uint64_t>(p)));
    }
}

// Header of a one-dimensional binary array: dimension count, has-null flag,
// element OID, then the dimension's length and lower bound.
constexpr std::size_t kArrayHeader = 20;

// The list of the `length` elements of a one-dimensional array whose elements
// begin at `p` and whose bytes end at `end`; see ColumnDecoder::array.
template <ColumnDecoder::Path Element>
PyObject* fixed_array(const char* p, const char* const end, std::int32_t length) {
    constexpr std::size_t width = fixed_width(Element);
    // PyList_New leaves every slot null, and the loops fill them through ob_item; if one returns
    // early, the list is freed together with the items already stored.
    PyRef list = PyRef::steal(PyList_New(length));
    if (!list) return nullptr;
    PyObject** const items = reinterpret_cast<PyListObject*>(list.get())->ob_item;
    // Without NULLs every element is its length word and `width` bytes: an
    // array of exactly that size is read with no bounds check per element,
    // only the check that each length word says `width`. Any other length
    // word there would leave a later element past the end or a gap, so the
    // array is left to the general path.
    if (static_cast<std::size_t>(end - p) == static_cast<std::size_t>(length) * (4 + width)) {
        for (std::int32_t i = 0; i < length; ++i, p += 4 + width) {
            if (load_be<std::int32_t>(p) != static_cast<std::int32_t>(width)) return nullptr;
            PyObject* item = fixed_value<Element>(p + 4);
            if (item == nullptr) return nullptr;
            items[i] = item;
        }
        return list.release();
    }
    // An array with NULLs is shorter than that, since a NULL is only its length word, so it is
    // read here with a bounds check on each element.
    for (std::int32_t i = 0; i < length; ++i) {
        // Each length word needs four bytes before it is read, so a truncated array is left to the
        // general path.
        if (end - p < 4) return nullptr;
        const std::int32_t len = load_be<std::int32_t>(p);
        p += 4;
        PyObject* item;
        // A negative length word marks a NULL element, which becomes None.
        if (len < 0) {
            item = Py_NewRef(Py_None);
        } else {
            if (static_cast<std::size_t>(len) != width || static_cast<std::size_t>(end - p) < width) return nullptr;
            item = fixed_value<Element>(p);
            if (item == nullptr) return nullptr;
            p += width;
        }
        items[i] = item;
    }
    // Bytes left over after the last element mean the array is not what its header says, so the
    // general path decides.
    if (p != end) return nullptr;
    return list.release();
}

}  // namespace

ColumnDecoder::ColumnDecoder(std::string_view column_name, std::size_t index, const wire::PgType& type) noexcept
    : name_(column_name), index_(index), type_(&type), path_(Path::General) {
    if (!type.is_builtin()) return;
    switch (type.oid()) {
        case 16: path_ = Path::Bool; break;
        case 17: path_ = Path::Bytea; break;
        case 18: path_ = Path::Char; break;
        case 19:
        case 25:
        case 1042:
        case 1043: path_ = Path::Text; break;
        case 20: path_ = Path::Int8; break;
        case 21: path_ = Path::Int2; break;
        case 23: path_ = Path::Int4; break;
        case 700: path_ = Path::Float4; break;
        case 701: path_ = Path::Float8; break;
        // The catalogue calls these arrays of int2 and oid, but their value is
        // the vector text ("1 2"), which the general path makes.
        case 22:  // int2vector
        case 30:  // oidvector
            break;
        default: {
            // Oid-like types are checked before the array test, so the values of these types go
            // through the same int path as the fast decoder.
            if (core::is_oid_like(type.oid())) {
                path_ = Path::Oid;
                break;
            }
            // A built-in array of a fixed-width built-in element type, which
            // the general path decodes element by element with the same
            // decoders.
            const wire::PgType* element = type.kind().element();
            // Only an array whose element is a built-in type can take the fixed-width way.
            if (element == nullptr || !element->is_builtin()) break;
            element_ = fixed_path(element->oid());
            if (element_ != Path::General) path_ = Path::Array;
            break;
        }
    }
}

PyObject* ColumnDecoder::array(const char* data, std::size_t size) const {
    // Every nullptr below means "not this way", and the caller then uses general().
    if (size < kArrayHeader) return nullptr;
    // Only one dimension is read here; a multi-dimensional array, or an empty one, which has zero
    // dimensions on the wire, goes to the general path.
    if (load_be<std::int32_t>(data) != 1) return nullptr;
    // The length follows the dimension count, the flag and the element OID, four bytes each, so it
    // starts at byte 12.
    const std::int32_t length = load_be<std::int32_t>(data + 12);
    if (length < 0) return nullptr;
    const char* const end = data + size;
    const char* const first = data + kArrayHeader;
    // Each element takes at least its length word: a count beyond the bytes
    // is malformed, and is left to the general path before any allocation.
    if (static_cast<std::size_t>(length) > (size - kArrayHeader) / 4) return nullptr;
    switch (element_) {
        case Path::Bool: return fixed_array<Path::Bool>(first, end, length);
        case Path::Int2: return fixed_array<Path::Int2>(first, end, length);
        case Path::Int4: return fixed_array<Path::Int4>(first, end, length);
        case Path::Int8: return fixed_array<Path::Int8>(first, end, length);
        case Path::Float4: return fixed_array<Path::Float4>(first, end, length);
        case Path::Float8: return fixed_array<Path::Float8>(first, end, length);
        default: return nullptr;
    }
}

PyRef ColumnDecoder::general(std::optional<std::string_view> raw) const {
    // The general path decodes the whole field again, first through fast_column and then through
    // the general decoder.
    return decode_column(name_, index_, *type_, raw);
}

PyRef ColumnDecoder::text_refused(std::string_view raw) const {
    // Reports a str that Python refused, with this column's name, index and type.
    return py::text_refused(raw, name_, index_, *type_);
}

PyRef column_error_context(wire::Error&& error, std::string_view column_name, const wire::PgType& type) {
    wire::Error owned = std::move(error);
    // The client error becomes a driver error, and its message gains the column's name, quoted by
    // debug_quote, and the type's name.
    core::DriverError driver_error = core::driver_error_from_client(owned);
    driver_error.message.append(" (column ")
        .append(debug_quote(column_name))
        .append(", pg type ")
        .append(type.name())
        .append(")");
    return PyRef::steal(db_error_to_py(std::move(driver_error)));
}

// JSON integers are made by PyLong directly, not through int_of; a value too large for int64
// arrives as uint64, and a member named twice keeps its later value, set last in the dict.
PyRef json_to_py(const core::JsonValue& value) {
    return std::visit(
        [](const auto& v) -> PyRef {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, core::JsonValue::Null>) {
                return PyRef::borrow(Py_None);
            } else if constexpr (std::is_same_v<V, bool>) {
                return PyRef::borrow(v ? Py_True : Py_False);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                return PyRef::steal(PyLong_FromLongLong(v));
            } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                return PyRef::steal(PyLong_FromUnsignedLongLong(v));
            } else if constexpr (std::is_same_v<V, double>) {
                return PyRef::steal(PyFloat_FromDouble(v));
            } else if constexpr (std::is_same_v<V, std::string>) {
                return str_from(v);
            } else if constexpr (std::is_same_v<V, core::JsonValue::Array>) {
                PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
                if (!list) return {};
                for (std::size_t i = 0; i < v.size(); ++i) {
                    PyRef item = json_to_py(v[i]);
                    if (!item) return {};
                    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
                }
                return list;
            } else {
                static_assert(std::is_same_v<V, core::JsonValue::Object>);
                PyRef dict = PyRef::steal(PyDict_New());
                if (!dict) return {};
                for (const auto& [name, member] : v) {
                    PyRef key = str_from(name);
                    if (!key) return {};
                    PyRef item = json_to_py(member);
                    if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return {};
                }
                return dict;
            }
        },
        value.value);
}

PyRef interval_to_timedelta(std::int64_t days, std::int64_t seconds, std::int64_t microseconds) {
    // Normalised here in 64 bits, exactly as timedelta would: the capsule's
    // constructor takes C ints, which a long interval's seconds overflow.
    constexpr std::int64_t kMaxDays = 999999999;
    // For example, days 0, seconds -1 and microseconds 0: the microsecond carry is 0,
    // floor_div(-1, 86400) is -1, and the result is days -1 with seconds 86399, as
    // timedelta(seconds=-1) shows.
    std::int64_t carry = floor_div(microseconds, 1000000);
    const std::int64_t us = microseconds - carry * 1000000;
    seconds += carry;
    carry = floor_div(seconds, 86400);
    const std::int64_t s = seconds - carry * 86400;
    days += carry;
    // 999999999 is the widest day count timedelta allows; checking it before the int casts also
    // keeps the casts from overflowing.
    if (days < -kMaxDays || days > kMaxDays) return nothing();
    if (!datetime_api_ready()) return nothing();
    PyObject* made = PyDateTimeAPI->Delta_FromDelta(static_cast<int>(days), static_cast<int>(s), static_cast<int>(us),
                                                    1, PyDateTimeAPI->DeltaType);
    if (made == nullptr) return nothing();
    return PyRef::steal(made);
}

PyRef date_to_py(const core::CivilDate& date) {
    if (!datetime_api_ready()) return nothing();
    // Python's dates run from year 1 to 9999, and a date outside them makes the constructor fail,
    // which gives an empty result with no error set.
    PyObject* made = PyDateTimeAPI->Date_FromDate(date.year, date.month, date.day, PyDateTimeAPI->DateType);
    if (made == nullptr) return nothing();
    return PyRef::steal(made);
}

PyRef time_to_py(std::uint32_t seconds, std::uint32_t nanoseconds) {
    if (!datetime_api_ready()) return nothing();
    const TimeFields t = time_fields(seconds, nanoseconds);
    PyObject* made =
        PyDateTimeAPI->Time_FromTime(t.hour, t.minute, t.second, t.microsecond, Py_None, PyDateTimeAPI->TimeType);
    if (made == nullptr) return nothing();
    return PyRef::steal(made);
}

PyRef timestamp_to_py(const DecodedValue::DateTime& value) { return datetime_with_zone(value, Py_None); }

PyRef timestamptz_to_py(const DecodedValue::DateTime& value) {
    // PyDateTime_TimeZone_UTC is read from the capsule, so the capsule has to be loaded before
    // that argument is evaluated.
    if (!datetime_api_ready()) return nothing();
    return datetime_with_zone(value, PyDateTime_TimeZone_UTC);
}

PyRef decimal_from_text(std::string_view text) {
    PyRef cls = decimal_class.get();
    // A missing decimal module or a refused text both give an empty result with no error set,
    // which the caller takes as a sign to use a str.
    if (!cls) return nothing();
    PyRef made = call_with_str(text, cls.get());
    if (!made) return nothing();
    return made;
}

PyRef uuid_to_py(const std::array<std::uint8_t, 16>& bytes) {
    PyRef cls = uuid_class.get();
    // Each lookup runs only if the one before it succeeded, so testing the last one is enough to
    // cover them all.
    PyRef make = cls ? uuid_new.get() : PyRef();
    PyRef marker = make ? safe_uuid_unknown.get() : PyRef();
    PyRef int_name = marker ? int_attr_name.get() : PyRef();
    PyRef is_safe_name = int_name ? is_safe_attr_name.get() : PyRef();
    if (!is_safe_name) return nothing();
    // The UUID is made by calling `make` with the class, and its fields are then set below from
    // the number.
    PyRef uuid = PyRef::steal(PyObject_CallOneArg(make.get(), cls.get()));
    if (!uuid) return nothing();
    // Flag 0 and 0 read the 16 bytes as big-endian and unsigned: fifteen zero bytes and then 0x01
    // give the int 1.
    PyRef number = PyRef::steal(_PyLong_FromByteArray(bytes.data(), bytes.size(), 0, 0));
    if (!number) return nothing();
    // object's own attribute store: UUID refuses assignment through its
    // __setattr__, but its slots take the values as its constructor stores them.
    if (PyObject_GenericSetAttr(uuid.get(), int_name.get(), number.get()) < 0 ||
        PyObject_GenericSetAttr(uuid.get(), is_safe_name.get(), marker.get()) < 0) {
        // A failed store drops the half-built UUID, and uuid_value_to_py then takes the slow path.
        return nothing();
    }
    return uuid;
}

PyRef uuid_from_text(std::string_view text) {
    PyRef cls = uuid_class.get();
    if (!cls) return nothing();
    PyRef made = call_with_str(text, cls.get());
    if (!made) return nothing();
    return made;
}

PyRef uuid_to_py_slow(const std::array<std::uint8_t, 16>& bytes) {
    // append_uuid_text writes the text form; if UUID(text) also fails, that text comes back as a
    // str.
    std::string text;
    core::append_uuid_text(text, bytes);
    if (PyRef made = uuid_from_text(text)) return made;
    return str_from(text);
}

PyRef out_of_range_error(std::string_view type_name) {
    // The constructor's own error is dropped, and the RuntimeError reads, for example, "[22P02]
    // date value is outside the range Python can represent".
    PyErr_Clear();
    const std::string message = "[22P02] " + std::string(type_name) + " value is outside the range Python can represent";
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    return {};
}

PyRef cannot_import_error(std::string_view class_path) {
    // A pending error that discard_ordinary_error keeps stays raised and is passed on unchanged;
    // only when there is none, or it is dropped, is the import message raised.
    if (PyErr_Occurred() && !discard_ordinary_error()) return {};
    const std::string message = "[22P02] cannot import " + std::string(class_path);
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    return {};
}

}  // namespace zun::py
