#include "python/conversions/marshal.hpp"

#include "python/classes/copy_in.hpp"
#include "python/conversions/errors_to_py.hpp"
#include "python/conversions/value_to_py.hpp"

#include <boost/container/small_vector.hpp>

#include <array>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

namespace zun::py {

namespace {

PyRef str_from(std::string_view text) { return PyRef::steal(str_of_utf8(text.data(), text.size())); }

// A new tuple of `items`, whose references it takes over, all of them
// also when it fails; every item must be set.
template <std::size_t N>
PyRef tuple_taking(std::array<PyRef, N> items) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(N));
    if (tuple == nullptr) return {};
    for (std::size_t i = 0; i < N; ++i) PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), items[i].release());
    return PyRef::steal(tuple);
}

// The fused fetches read column i for attribute name i: a name list longer
// than the result's columns would read past every row. Checked against the
// result's description, so a wrong call fails whether or not rows came back.
bool check_name_count(std::size_t columns, std::size_t names) {
    if (names <= columns) return true;
    PyErr_Format(PyExc_ValueError, "%zu attribute names given for a result of %zu columns", names, columns);
    return false;
}

// One str per name, made once per call and shared by every row. Interned,
// since they become attribute names of model instances and dict keys that
// Python code looks up by literal names.
bool make_keys(std::span<const std::string> names, std::vector<PyRef>& keys) {
    keys.reserve(names.size());
    for (const std::string& name : names) {
        PyObject* key = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
        if (key == nullptr) return false;
        PyUnicode_InternInPlace(&key);
        keys.push_back(PyRef::steal(key));
    }
    return true;
}

// One decoder per column of a result, chosen once for all its rows (every
// row of a result shares its statement, so the first row settles them).
ColumnDecoders column_decoders(const wire::RowSet& rows) {
    ColumnDecoders decoders;
    if (rows.empty()) return decoders;
    const auto columns = rows.front().columns();
    decoders.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) decoders.emplace_back(columns[i].name(), i, columns[i].type());
    return decoders;
}

// A new reference to the object of the next field of `fields`: None for
// NULL; nullptr with the exception set when the field is refused.
inline PyObject* next_object(const ColumnDecoder& decoder, wire::RowSet::FieldCursor& fields) {
    const char* data = nullptr;
    const std::int32_t len = fields.next(data);
    if (len < 0) return Py_NewRef(Py_None);
    return decoder.make(data, static_cast<std::size_t>(len));
}

// Row tuples of plain values (numbers, text, bytes, None, dates) can never
// be part of a reference cycle. The cyclic collector finds that out itself,
// but only by walking every such tuple in a collection of the youngest
// generation, which a long result starts every few hundred rows, under the
// interpreter lock that every other thread waits for. They leave the
// collector's lists as they are made.
//
// Whether `value` may refer to other objects, so that a tuple holding it
// may be part of a cycle: CPython's own test for untracking a tuple.
inline bool may_hold_references(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (!PyType_IS_GC(type)) return false;
    if (type == &PyTuple_Type) return PyObject_GC_IsTracked(value) != 0;
    return type->tp_is_gc == nullptr || type->tp_is_gc(value) != 0;
}

// Fills `out` with one new tuple per row of `rows`, whose columns `first`
// to `last` decode; false, with the exception set, when a field is refused
// (the tuples made so far stay in `out`). One loop of its own, away from
// the outcome's dispatch, so that the values of the field loop stay in
// registers across the calls into Python.
[[gnu::noinline]] bool fill_row_tuples(const wire::RowSet& rows, const ColumnDecoder* first,
                                       const ColumnDecoder* last, PyObject** out) {
    const auto width = static_cast<Py_ssize_t>(last - first);
    const std::size_t count = rows.size();
    rows.prefetch(0);
    for (std::size_t index = 0; index < count; ++index) {
        const wire::RowSet::RowRef row = rows[index];
        rows.prefetch(index + 1);
        PyObject* tuple = PyTuple_New(width);
        if (tuple == nullptr) return false;
        *out++ = tuple;
        PyObject** item = reinterpret_cast<PyTupleObject*>(tuple)->ob_item;
        wire::RowSet::FieldCursor fields = row.fields();
        bool plain = true;
        for (const ColumnDecoder* decoder = first; decoder != last; ++decoder, ++item) {
            PyObject* value = next_object(*decoder, fields);
            if (value == nullptr) return false;
            *item = value;
            plain = plain && !may_hold_references(value);
        }
        if (plain) PyObject_GC_UnTrack(tuple);
    }
    return true;
}

// fill_row_tuples for rows of the one column `decoder` decodes, whose path
// is P: the choice of the way from bytes to object is made once for the
// result rather than once per row.
template <ColumnDecoder::Path P>
[[gnu::noinline]] bool fill_one_column_tuples(const wire::RowSet& rows, const ColumnDecoder& decoder,
                                              PyObject** out) {
    // Rows of a fixed-width value are a few bytes each, read in order: the
    // processor's own prefetching keeps up with them.
    constexpr bool variable_width = P == ColumnDecoder::Path::Text || P == ColumnDecoder::Path::Bytea ||
                                    P == ColumnDecoder::Path::Array || P == ColumnDecoder::Path::General;
    const std::size_t count = rows.size();
    if constexpr (variable_width) rows.prefetch(0);
    for (std::size_t index = 0; index < count; ++index) {
        const wire::RowSet::RowRef row = rows[index];
        if constexpr (variable_width) rows.prefetch(index + 1);
        PyObject* tuple = PyTuple_New(1);
        if (tuple == nullptr) return false;
        *out++ = tuple;
        const char* data = nullptr;
        wire::RowSet::FieldCursor fields = row.fields();
        const std::int32_t len = fields.next(data);
        PyObject* value =
            len < 0 ? Py_NewRef(Py_None) : decoder.make_as<P>(data, static_cast<std::size_t>(len));
        if (value == nullptr) return false;
        PyTuple_SET_ITEM(tuple, 0, value);
        if (!may_hold_references(value)) PyObject_GC_UnTrack(tuple);
    }
    return true;
}

bool fill_one_column(const wire::RowSet& rows, const ColumnDecoder& decoder, PyObject** out) {
    using Path = ColumnDecoder::Path;
    switch (decoder.path()) {
        case Path::Bool: return fill_one_column_tuples<Path::Bool>(rows, decoder, out);
        case Path::Char: return fill_one_column_tuples<Path::Char>(rows, decoder, out);
        case Path::Int2: return fill_one_column_tuples<Path::Int2>(rows, decoder, out);
        case Path::Int4: return fill_one_column_tuples<Path::Int4>(rows, decoder, out);
        case Path::Int8: return fill_one_column_tuples<Path::Int8>(rows, decoder, out);
        case Path::Oid: return fill_one_column_tuples<Path::Oid>(rows, decoder, out);
        case Path::Float4: return fill_one_column_tuples<Path::Float4>(rows, decoder, out);
        case Path::Float8: return fill_one_column_tuples<Path::Float8>(rows, decoder, out);
        case Path::Text: return fill_one_column_tuples<Path::Text>(rows, decoder, out);
        case Path::Bytea: return fill_one_column_tuples<Path::Bytea>(rows, decoder, out);
        case Path::Array: return fill_one_column_tuples<Path::Array>(rows, decoder, out);
        case Path::General: break;
    }
    return fill_one_column_tuples<Path::General>(rows, decoder, out);
}

// The tuples of `rows` into `out`; false with the exception set. Results of
// one column, as common as they are long (a list of ids, of names), take a
// loop made for their column's type.
bool fill_tuples(const wire::RowSet& rows, const ColumnDecoders& decoders, PyObject** out) {
    return decoders.size() == 1 ? fill_one_column(rows, decoders.front(), out)
                                : fill_row_tuples(rows, decoders.data(), decoders.data() + decoders.size(), out);
}

PyRef list_of_wire_rows(const wire::RowSet& rows) {
    const ColumnDecoders decoders = column_decoders(rows);
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return {};
    if (!fill_tuples(rows, decoders, reinterpret_cast<PyListObject*>(list.get())->ob_item)) return {};
    return list;
}

PyRef tuple_of_decoded_row(std::vector<core::DecodedValue>&& row) {
    const std::size_t count = row.size();
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!tuple) return {};
    bool plain = true;
    for (std::size_t i = 0; i < count; ++i) {
        PyRef value = value_to_py(std::move(row[i]));
        if (!value) return {};
        plain = plain && !may_hold_references(value.get());
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), value.release());
    }
    if (plain) PyObject_GC_UnTrack(tuple.get());
    return tuple;
}

PyRef rows_with_description(PyRef rows, std::span<const core::ColumnEntry> columns) {
    PyRef description = build_description(columns);
    if (!description) return {};
    return tuple_taking<2>({std::move(rows), std::move(description)});
}

template <class Rows, class MakeTuple>
PyRef list_of_tuples(Rows&& rows, MakeTuple&& make_tuple) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return {};
    Py_ssize_t position = 0;
    for (auto&& row : rows) {
        PyRef tuple = make_tuple(row);
        if (!tuple) return {};
        PyList_SET_ITEM(list.get(), position++, tuple.release());
    }
    return list;
}

PyRef dicts_into_py(core::QueryOutcome::DictRows&& outcome) {
    if (!check_name_count(outcome.column_count, outcome.names.size())) return {};
    std::vector<PyRef> keys;
    if (!make_keys(outcome.names, keys)) return {};
    const ColumnDecoders decoders = column_decoders(outcome.rows);
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(outcome.rows.size())));
    if (!list) return {};
    Py_ssize_t position = 0;
    for (const wire::RowSet::RowRef row : outcome.rows) {
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return {};
        wire::RowSet::FieldCursor fields = row.fields();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            PyRef value = PyRef::steal(next_object(decoders[i], fields));
            if (!value || PyDict_SetItem(dict.get(), keys[i].get(), value.get()) < 0) return {};
        }
        PyList_SET_ITEM(list.get(), position++, dict.release());
    }
    return list;
}

}  // namespace

RowTuplesInPieces::~RowTuplesInPieces() {
    for (PyObject* tuple : tuples_) Py_XDECREF(tuple);
}

bool RowTuplesInPieces::choose_decoders(const wire::RowSet& rows) {
    if (statement_) return true;
    if (rows.empty()) return false;
    // The decoders refer to the statement's names, which statement_ keeps.
    statement_.emplace(rows.statement());
    decoders_ = column_decoders(rows);
    return true;
}

void RowTuplesInPieces::add(const wire::RowSet& piece) {
    if (failure_ || !choose_decoders(piece)) return;
    const std::size_t made = tuples_.size();
    try {
        tuples_.resize(made + piece.size(), nullptr);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        failure_ = PyRef::steal(PyErr_GetRaisedException());
        return;
    }
    if (!fill_tuples(piece, decoders_, tuples_.data() + made)) failure_ = PyRef::steal(PyErr_GetRaisedException());
}

PyRef RowTuplesInPieces::finish(const wire::RowSet& rest) {
    if (failure_) {
        PyErr_SetRaisedException(failure_.release());
        return {};
    }
    const std::size_t made = tuples_.size();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(made + rest.size())));
    if (!list) return {};
    PyObject** const items = reinterpret_cast<PyListObject*>(list.get())->ob_item;
    if (made != 0) std::memcpy(items, tuples_.data(), made * sizeof(PyObject*));
    tuples_.clear();
    if (choose_decoders(rest) && !rest.empty() && !fill_tuples(rest, decoders_, items + made)) return {};
    return list;
}

PyRef decode_row_field(const wire::Row& row, std::size_t index) {
    const wire::Column& column = row.columns()[index];
    return decode_column(column.name(), index, column.type(), row.raw_field(index));
}

PyRef build_description(std::span<const core::ColumnEntry> columns) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    if (!list) return {};
    Py_ssize_t position = 0;
    for (const core::ColumnEntry& column : columns) {
        PyRef name = str_from(column.name);
        if (!name) return {};
        PyRef oid = PyRef::steal(int_of(column.type_oid));
        PyRef modifier = PyRef::steal(PyLong_FromLong(column.type_modifier));
        if (!oid || !modifier) return {};
        PyRef entry = tuple_taking<3>({std::move(name), std::move(oid), std::move(modifier)});
        if (!entry) return {};
        PyList_SET_ITEM(list.get(), position++, entry.release());
    }
    return list;
}

PyRef result_into_py(core::QueryOutcome&& outcome, PyObject* owner, RowTuplesInPieces* pieces) {
    using Outcome = core::QueryOutcome;
    return std::visit(
        [owner, pieces](auto&& payload) -> PyRef {
            using P = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<P, Outcome::WireRows>) {
                PyRef rows = pieces != nullptr ? pieces->finish(payload.rows) : list_of_wire_rows(payload.rows);
                if (!rows) return {};
                return rows_with_description(std::move(rows), payload.columns);
            } else if constexpr (std::is_same_v<P, Outcome::Rows>) {
                PyRef rows = list_of_tuples(payload.rows, [](std::vector<core::DecodedValue>& row) {
                    return tuple_of_decoded_row(std::move(row));
                });
                if (!rows) return {};
                return rows_with_description(std::move(rows), payload.columns);
            } else if constexpr (std::is_same_v<P, Outcome::DictRows>) {
                return dicts_into_py(std::move(payload));
            } else if constexpr (std::is_same_v<P, Outcome::RowsAffected>) {
                return PyRef::steal(PyLong_FromUnsignedLongLong(payload.count));
            } else if constexpr (std::is_same_v<P, Outcome::Version>) {
                return PyRef::steal(PyLong_FromLongLong(payload.number));
            } else if constexpr (std::is_same_v<P, Outcome::Nothing>) {
                return PyRef::borrow(Py_None);
            } else if constexpr (std::is_same_v<P, Outcome::CopyIn>) {
                return copy_in_into_py(std::move(payload.state), owner);
            } else {
                static_assert(std::is_same_v<P, Outcome::Error>);
                return PyRef::steal(db_error_to_py(std::move(payload.error)));
            }
        },
        std::move(outcome).storage());
}

PyRef materialize_models(const core::QueryOutcome::WireRows& result, std::span<const std::string> names,
                         PyObject* model_cls, std::string_view db_alias) {
    const wire::RowSet& rows = result.rows;
    PyRef base = PyRef::steal(PyImport_ImportModule("django.db.models.base"));
    if (!base) return {};
    PyRef model_state = PyRef::steal(PyObject_GetAttrString(base.get(), "ModelState"));
    if (!model_state) return {};
    if (!check_name_count(result.columns.size(), names.size())) return {};
    std::vector<PyRef> keys;
    if (!make_keys(names, keys)) return {};
    PyRef alias = str_from(db_alias);
    if (!alias) return {};

    // The attribute names and the class's __new__ are looked up once per call
    // rather than once per row: each *String call would build a new str.
    PyRef new_method = PyRef::steal(PyObject_GetAttrString(model_cls, "__new__"));
    if (!new_method) return {};
    PyRef dict_name = PyRef::steal(PyUnicode_InternFromString("__dict__"));
    PyRef db_name = PyRef::steal(PyUnicode_InternFromString("db"));
    PyRef adding_name = PyRef::steal(PyUnicode_InternFromString("adding"));
    PyRef state_name = PyRef::steal(PyUnicode_InternFromString("_state"));
    if (!dict_name || !db_name || !adding_name || !state_name) return {};

    const ColumnDecoders decoders = column_decoders(rows);
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return {};
    Py_ssize_t position = 0;
    for (const wire::RowSet::RowRef row : rows) {
        PyRef instance = PyRef::steal(PyObject_CallOneArg(new_method.get(), model_cls));
        if (!instance) return {};
        PyRef attributes = PyRef::steal(PyObject_GetAttr(instance.get(), dict_name.get()));
        if (!attributes) return {};
        if (!PyDict_Check(attributes.get())) {
            PyRef type_name = PyRef::steal(PyType_GetQualName(Py_TYPE(attributes.get())));
            if (type_name) {
                PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'dict'", type_name.get());
            }
            return {};
        }
        wire::RowSet::FieldCursor fields = row.fields();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            PyRef value = PyRef::steal(next_object(decoders[i], fields));
            if (!value || PyDict_SetItem(attributes.get(), keys[i].get(), value.get()) < 0) return {};
        }
        PyRef state = PyRef::steal(PyObject_CallNoArgs(model_state.get()));
        if (!state) return {};
        if (PyObject_SetAttr(state.get(), db_name.get(), alias.get()) < 0) return {};
        if (PyObject_SetAttr(state.get(), adding_name.get(), Py_False) < 0) return {};
        if (PyObject_SetAttr(instance.get(), state_name.get(), state.get()) < 0) return {};
        PyList_SET_ITEM(list.get(), position++, instance.release());
    }
    return list;
}

}  // namespace zun::py
