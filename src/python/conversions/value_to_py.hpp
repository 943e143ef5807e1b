#pragma once
// Result values to Python objects, under the interpreter lock, on the thread
// that hands the result to Python. decode_column builds the object straight
// from a field's bytes for the common built-in types; everything else, and
// every value decoded earlier away from the lock, goes through value_to_py.
//
// Every function requires the interpreter lock. A function that fails
// returns an empty PyRef with the Python exception to raise set. The
// functions documented as giving "nothing" swallow the exception that arose
// and return an empty PyRef with no exception set; their caller applies a
// fallback.

#include "common/big_endian.hpp"
#include "core/codecs/civil_time.hpp"
#include "core/codecs/json_value.hpp"
#include "core/codecs/decoded_value.hpp"
#include "python/capi/py_ref.hpp"
#include "python/conversions/shared_ints.hpp"
#include "wire/errors/error.hpp"
#include "wire/types/pg_type.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace zun::py {

// The Python object of a decoded value, which is consumed whatever the
// outcome. Arrays become (nested) lists, json a tree of dicts and lists,
// jsonb its text, ranges and multiranges psycopg's Range and Multirange.
PyRef value_to_py(core::DecodedValue&& value);

// The Python object of one result column's field: `raw` is the field's bytes,
// nothing for NULL; `column_name`, `index` and `type` are the statement's
// description of the column, used to name it when its value is refused.
PyRef decode_column(std::string_view column_name, std::size_t index, const wire::PgType& type,
                    std::optional<std::string_view> raw);

// What decode_column gives for a field of one of its text types that Python
// refused as UTF-8, with the UnicodeDecodeError still set: the column's
// error, or that exception when the codec finds no fault.
PyRef text_refused(std::string_view text, std::string_view column_name, std::size_t index,
                   const wire::PgType& type);

// A new str of UTF-8 `data`; nullptr with UnicodeDecodeError set when the
// bytes are no UTF-8. Text that is all ASCII, the common case, is copied
// straight into a new str after one word-wide scan, without the decoder.
inline PyObject* str_of_utf8(const char* data, std::size_t size) {
    // Short texts: the decoder's own one-character and empty forms are
    // shared objects, which a copy would duplicate.
    if (size < 2) return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), nullptr);
    const auto word = [data](std::size_t at) {
        std::uint64_t value;
        std::memcpy(&value, data + at, 8);
        return value;
    };
    const auto half = [data](std::size_t at) {
        std::uint32_t value;
        std::memcpy(&value, data + at, 4);
        return value;
    };
    // The high bits of every byte, read in whole words; the last word (or
    // half word, or byte) overlaps the one before instead of a byte loop.
    std::uint64_t high;
    if (size >= 8) {
        high = word(size - 8);
        for (std::size_t at = 0; at + 8 < size && (high & 0x8080808080808080ULL) == 0; at += 8) high |= word(at);
    } else if (size >= 4) {
        high = half(0) | half(size - 4);
    } else {
        high = static_cast<unsigned char>(data[0]) | static_cast<unsigned char>(data[1]) |
               static_cast<unsigned char>(data[size - 1]);
    }
    if ((high & 0x8080808080808080ULL) != 0) {
        return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), nullptr);
    }
    PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    if (made != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(made), data, size);
    return made;
}

// decode_column for the fields of one result column, with the choice of the
// way from bytes to object made once for the column instead of once per
// field. Gives exactly what decode_column gives. The name and type must
// outlive the decoder.
class ColumnDecoder {
public:
    // The way from a field's bytes to its object.
    enum class Path : std::uint8_t { General, Bool, Char, Int2, Int4, Int8, Oid, Float4, Float8, Text, Bytea, Array };

    ColumnDecoder(std::string_view column_name, std::size_t index, const wire::PgType& type) noexcept;

    PyRef decode(std::optional<std::string_view> raw) const {
        if (!raw) return PyRef::borrow(Py_None);
        return PyRef::steal(make(raw->data(), raw->size()));
    }

    // A new reference to the object of the field of `size` bytes at `data`
    // (not NULL); nullptr with the exception set when it is refused. The
    // field comes as two scalars and the object as a bare pointer: the row
    // loops call this once per field, under the interpreter lock.
    PyObject* make(const char* data, std::size_t size) const {
        switch (path_) {
            case Path::General: return make_as<Path::General>(data, size);
            case Path::Bool: return make_as<Path::Bool>(data, size);
            case Path::Char: return make_as<Path::Char>(data, size);
            case Path::Int2: return make_as<Path::Int2>(data, size);
            case Path::Int4: return make_as<Path::Int4>(data, size);
            case Path::Int8: return make_as<Path::Int8>(data, size);
            case Path::Oid: return make_as<Path::Oid>(data, size);
            case Path::Float4: return make_as<Path::Float4>(data, size);
            case Path::Float8: return make_as<Path::Float8>(data, size);
            case Path::Text: return make_as<Path::Text>(data, size);
            case Path::Bytea: return make_as<Path::Bytea>(data, size);
            case Path::Array: return make_as<Path::Array>(data, size);
        }
        // path_ only ever holds one of the kinds above; saying so spares the
        // dispatch its range check.
        __builtin_unreachable();
    }

    // make() for a decoder whose path() is P, known where it is called: a
    // loop over one column then makes its choice once, outside the loop.
    template <Path P>
    PyObject* make_as(const char* data, std::size_t size) const {
        if constexpr (P == Path::Bool) {
            if (size == 1) return Py_NewRef(*data != 0 ? Py_True : Py_False);
        } else if constexpr (P == Path::Char) {
            if (size == 1) return PyUnicode_FromOrdinal(static_cast<unsigned char>(*data));
        } else if constexpr (P == Path::Oid) {
            if (size == 4) return int_of(load_be<std::uint32_t>(data));
        } else if constexpr (P == Path::Int2) {
            if (size == 2) return int_of(load_be<std::int16_t>(data));
        } else if constexpr (P == Path::Int4) {
            if (size == 4) return int_of(load_be<std::int32_t>(data));
        } else if constexpr (P == Path::Int8) {
            if (size == 8) return int_of(load_be<std::int64_t>(data));
        } else if constexpr (P == Path::Float4) {
            if (size == 4) return PyFloat_FromDouble(std::bit_cast<float>(load_be<std::uint32_t>(data)));
        } else if constexpr (P == Path::Float8) {
            if (size == 8) return PyFloat_FromDouble(std::bit_cast<double>(load_be<std::uint64_t>(data)));
        } else if constexpr (P == Path::Text) {
            if (PyObject* made = str_of_utf8(data, size)) return made;
            return text_refused(std::string_view(data, size)).release();
        } else if constexpr (P == Path::Bytea) {
            return PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size));
        } else if constexpr (P == Path::Array) {
            if (PyObject* made = array(data, size)) return made;
            if (PyErr_Occurred() != nullptr) return nullptr;
        }
        // General, and a field the direct way refuses (a wrong size, an
        // array it does not read): the general decoder, which names the fault.
        return general(std::string_view(data, size)).release();
    }

    Path path() const noexcept { return path_; }

private:
    // The list of a one-dimensional array of element_ elements; nothing, and
    // no exception, for any array the general path must look at (more
    // dimensions, an element of the wrong size, a malformed array); nullptr
    // with an exception when Python fails to make an object.
    PyObject* array(const char* data, std::size_t size) const;

    PyRef general(std::optional<std::string_view> raw) const;
    PyRef text_refused(std::string_view raw) const;

    std::string_view name_;
    std::size_t index_;
    const wire::PgType* type_;
    Path path_;
    Path element_ = Path::General;  // for Path::Array
};

// Raises the exception for a column whose typed read failed: the client
// error's text and causes, then " (column "name", pg type T)". Always empty.
PyRef column_error_context(wire::Error&& error, std::string_view column_name, const wire::PgType& type);

// None, bool, int, float, str, list or dict; objects keep the tree's
// (ascending byte) key order.
PyRef json_to_py(const core::JsonValue& value);

// These give nothing when Python cannot represent the value (a year beyond
// 9999, more than 999999999 days).
PyRef interval_to_timedelta(std::int64_t days, std::int64_t seconds, std::int64_t microseconds);
PyRef date_to_py(const core::CivilDate& date);
PyRef time_to_py(std::uint32_t seconds, std::uint32_t nanoseconds);
PyRef timestamp_to_py(const core::DecodedValue::DateTime& value);    // naive
PyRef timestamptz_to_py(const core::DecodedValue::DateTime& value);  // tzinfo datetime.timezone.utc

// decimal.Decimal(text); nothing when the class or the call fails.
PyRef decimal_from_text(std::string_view text);

// A uuid.UUID built from the 16 bytes without parsing text; nothing on failure.
PyRef uuid_to_py(const std::array<std::uint8_t, 16>& bytes);
// uuid.UUID(text); nothing on failure.
PyRef uuid_from_text(std::string_view text);
// uuid.UUID of the hyphenated text, or that text as str. Fails only when even
// the str cannot be made.
PyRef uuid_to_py_slow(const std::array<std::uint8_t, 16>& bytes);

// Raise RuntimeError "[22P02] <type> value is outside the range Python can
// represent" and "[22P02] cannot import <path>". Always empty.
PyRef out_of_range_error(std::string_view type_name);
PyRef cannot_import_error(std::string_view class_path);

}  // namespace zun::py
