#include "python/conversions/copy_text_py.hpp"

#include "core/values/copy_text.hpp"
#include "python/capi/ordinary_error.hpp"
#include "python/conversions/cached_py_object.hpp"

#include <datetime.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zun::py {

namespace {

PyObject* import_copy_json_dumps() {
    PyRef module = PyRef::steal(PyImport_ImportModule("django_zun.dbapi"));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), "_copy_json_dumps");
}

// The JSON writer belongs to the Python half of the package, which decides
// how values that JSON cannot express are rendered.
CachedPyObject copy_json_dumps(import_copy_json_dumps);

// The datetime types and field accessors come from the module's capsule; it
// is fetched under the interpreter lock on first need. No call_once: the
// import may release the lock, and a second thread must then be free to run
// its own import rather than block while holding the lock.
bool datetime_api_ready() {
    if (PyDateTimeAPI != nullptr) return true;
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

// Raises `type` with `text`, keeping the exception being raised (the failed
// lookup) as its context, as a `raise` inside an `except` block would.
void raise_replacing(PyObject* type, const char* text) {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(type, text);
    if (cause == nullptr) return;
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetContext(raised, cause);  // steals `cause`
    PyErr_SetRaisedException(raised);
}

// TypeError "'<qualified type name>' object is not an instance of '<expected>'".
void raise_not_instance(PyObject* value, const char* expected) {
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(value)));
    if (!name) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
}

// The UTF-8 text of a str or str subclass; strict, so a lone surrogate
// raises the interpreter's UnicodeEncodeError.
bool str_utf8(PyObject* text, std::string_view& utf8) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) return false;
    utf8 = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

void append_text(std::string& out, std::string_view text, bool escape) {
    if (escape) {
        core::copy_text_escape(out, text);
    } else {
        out.append(text);
    }
}

bool append_str(PyObject* text, std::string& out, bool escape) {
    std::string_view utf8;
    if (!str_utf8(text, utf8)) return false;
    append_text(out, utf8, escape);
    return true;
}

// Calls `value.isoformat()` and appends the text it returns.
bool append_isoformat(PyObject* value, std::string& out, bool escape) {
    PyRef text = PyRef::steal(PyObject_CallMethod(value, "isoformat", nullptr));
    if (!text) return false;
    if (!PyUnicode_Check(text.get())) {
        raise_not_instance(text.get(), "str");
        return false;
    }
    return append_str(text.get(), out, escape);
}

// The 16 bytes of an int, most significant first. The interpreter's own
// conversion, so a value out of range raises its usual exception.
bool int_to_16_bytes(PyObject* exact_int, std::array<std::uint8_t, 16>& bytes, bool is_signed) {
#if PY_VERSION_HEX >= 0x030D0000
    int flags = Py_ASNATIVEBYTES_BIG_ENDIAN;
    if (!is_signed) flags |= Py_ASNATIVEBYTES_UNSIGNED_BUFFER | Py_ASNATIVEBYTES_REJECT_NEGATIVE;
    const Py_ssize_t needed = PyLong_AsNativeBytes(exact_int, bytes.data(), 16, flags);
    if (needed < 0) return false;
    if (needed > 16) {
        PyErr_SetString(PyExc_OverflowError, "int too big to convert");
        return false;
    }
    return true;
#else
    return _PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(exact_int), bytes.data(), 16,
                               /*little_endian=*/0, is_signed ? 1 : 0) == 0;
#endif
}

// Integers of any size, in full. Those that fit 64 or 128 bits are written
// without creating a Python string.
bool encode_copy_int(PyObject* value, std::string& out) {
    const long small = PyLong_AsLong(value);
    if (small != -1 || !PyErr_Occurred()) {
        core::copy_text_int64(out, small);
        return true;
    }
    if (!discard_ordinary_error()) return false;
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (index) {
        std::array<std::uint8_t, 16> bytes;
        if (int_to_16_bytes(index.get(), bytes, /*is_signed=*/true)) {
            unsigned __int128 bits = 0;
            for (const std::uint8_t byte : bytes) bits = bits << 8 | byte;
            core::copy_text_int128(out, static_cast<__int128>(bits));
            return true;
        }
    }
    if (!discard_ordinary_error()) return false;
    PyRef integer = PyRef::steal(PyObject_CallMethod(value, "__index__", nullptr));
    if (!integer) return false;
    PyRef text = PyRef::steal(PyObject_Str(integer.get()));
    if (!text) return false;
    return append_str(text.get(), out, /*escape=*/false);
}

PyRef copy_uuid_class() {
    PyRef uuid = uuid_class.get();
    if (!uuid) raise_replacing(PyExc_RuntimeError, "uuid.UUID unavailable");
    return uuid;
}

bool encode_copy_uuid(PyObject* value, std::string& out) {
    PyRef name = int_attr_name.get();
    if (!name) return false;
    PyRef number = PyRef::steal(PyObject_GetAttr(value, name.get()));
    if (!number) return false;
    PyRef index = PyRef::steal(PyNumber_Index(number.get()));
    if (!index) return false;
    std::array<std::uint8_t, 16> bytes;
    if (!int_to_16_bytes(index.get(), bytes, /*is_signed=*/false)) return false;
    core::copy_text_uuid(out, bytes);
    return true;
}

bool encode_copy_date(PyObject* value, std::string& out) {
    core::copy_text_date(out, PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value));
    return true;
}

bool encode_copy_datetime(PyObject* value, std::string& out, bool escape) {
    PyRef utc = timezone_utc.get();
    if (!utc) {
        raise_replacing(PyExc_RuntimeError, "timezone.utc unavailable");
        return false;
    }
    PyObject* tzinfo = PyDateTime_DATE_GET_TZINFO(value);
    const bool naive = tzinfo == Py_None;
    if (naive || tzinfo == utc.get()) {
        core::copy_text_timestamp(out, PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                                  PyDateTime_GET_DAY(value), PyDateTime_DATE_GET_HOUR(value),
                                  PyDateTime_DATE_GET_MINUTE(value), PyDateTime_DATE_GET_SECOND(value),
                                  PyDateTime_DATE_GET_MICROSECOND(value), /*utc_suffix=*/!naive);
        return true;
    }
    // Any other zone may need Python code (utcoffset) to say its offset.
    return append_isoformat(value, out, escape);
}

bool encode_copy_json(PyObject* value, std::string& out, bool escape) {
    PyRef dumps = copy_json_dumps.get();
    if (!dumps) return false;
    PyRef text = PyRef::steal(PyObject_CallOneArg(dumps.get(), value));
    if (!text) return false;
    if (PyBytes_CheckExact(text.get())) {
        append_text(out,
                    std::string_view(PyBytes_AS_STRING(text.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(text.get()))),
                    escape);
        return true;
    }
    if (!PyUnicode_Check(text.get())) {
        raise_not_instance(text.get(), "str");
        return false;
    }
    return append_str(text.get(), out, escape);
}

// The wrapper classes of JSON values (named Json or Jsonb) carry the wrapped
// value as `obj`. Sets `wrapped` when `value` is one; false only on failure.
bool json_wrapped_value(PyObject* value, PyRef& wrapped) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(value)));
    if (!name) return false;
    std::string_view utf8;
    if (!str_utf8(name.get(), utf8)) return false;
    if (utf8 != "Json" && utf8 != "Jsonb") return true;
    wrapped = PyRef::steal(PyObject_GetAttrString(value, "obj"));
    if (!wrapped && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return wrapped || !PyErr_Occurred();
}

void raise_cannot_encode(PyObject* value) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(value)));
    if (!name) return;
    PyErr_Format(PyExc_TypeError, "cannot encode '%U' for COPY", name.get());
}

bool encode_copy_other(PyObject* value, std::string& out, bool escape) {
    if (PyLong_Check(value)) return encode_copy_int(value, out);
    if (PyFloat_Check(value)) {
        const double number = PyFloat_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) return false;
        core::copy_text_float(out, number);
        return true;
    }
    if (PyUnicode_Check(value)) return append_str(value, out, escape);
    {
        PyRef uuid = copy_uuid_class();
        if (!uuid) return false;
        const int is_uuid = PyObject_IsInstance(value, uuid.get());
        if (is_uuid < 0) return false;
        if (is_uuid) return encode_copy_uuid(value, out);
    }
    if (PyDateTime_Check(value)) return encode_copy_datetime(value, out, escape);
    if (PyDate_Check(value)) return encode_copy_date(value, out);
    // isoformat() of a genuine time holds no byte that needs escaping, but a
    // subclass may return any text, and an unescaped TAB or LF would shift
    // the row's columns.
    if (PyTime_Check(value)) return append_isoformat(value, out, escape);
    if (PyDict_Check(value)) return encode_copy_json(value, out, escape);
    PyRef wrapped;
    if (!json_wrapped_value(value, wrapped)) return false;
    if (wrapped) return encode_copy_json(wrapped.get(), out, escape);
    raise_cannot_encode(value);
    return false;
}

// The exact types come first, by comparing the type object, before any
// subclass or isinstance test. `escape` is off for array elements, which are
// quoted instead.
bool encode_copy_scalar(PyObject* value, std::string& out, bool escape) {
    if (!datetime_api_ready()) return false;
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) return append_str(value, out, escape);
    if (type == &PyBool_Type) {
        out.push_back(value == Py_True ? 't' : 'f');
        return true;
    }
    if (type == &PyLong_Type) return encode_copy_int(value, out);
    if (type == &PyFloat_Type) {
        core::copy_text_float(out, PyFloat_AS_DOUBLE(value));
        return true;
    }
    if (type == PyDateTimeAPI->DateTimeType) return encode_copy_datetime(value, out, escape);
    PyRef uuid = copy_uuid_class();
    if (!uuid) return false;
    if (reinterpret_cast<PyObject*>(type) == uuid.get()) return encode_copy_uuid(value, out);
    if (type == &PyDict_Type) return encode_copy_json(value, out, escape);
    if (type == PyDateTimeAPI->DateType) return encode_copy_date(value, out);
    return encode_copy_other(value, out, escape);
}

// A PostgreSQL array literal of one dimension; every element but None is
// quoted, so a nested list or tuple is refused by the scalar encoders.
bool encode_copy_array(PyObject* sequence, std::string& out) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(sequence));
    if (!iterator) return false;
    std::string literal = "{";
    std::string element;
    bool first = true;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (!first) literal.push_back(',');
        first = false;
        if (item.get() == Py_None) {
            literal += "NULL";
            continue;
        }
        element.clear();
        if (!encode_copy_scalar(item.get(), element, /*escape=*/false)) return false;
        core::copy_text_array_element(literal, element);
    }
    if (PyErr_Occurred()) return false;
    literal.push_back('}');
    core::copy_text_escape(out, literal);
    return true;
}

}  // namespace

bool encode_copy_field(PyObject* value, std::string& out) {
    if (value == Py_None) {
        out += "\\N";
        return true;
    }
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) return encode_copy_array(value, out);
    const std::size_t start = out.size();
    if (encode_copy_scalar(value, out, /*escape=*/true)) return true;
    if (!PyList_Check(value) && !PyTuple_Check(value)) return false;
    // A list or tuple subclass that no scalar encoder takes is an array; any
    // other failure (out of memory) stands.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    out.resize(start);
    return encode_copy_array(value, out);
}

}  // namespace zun::py
