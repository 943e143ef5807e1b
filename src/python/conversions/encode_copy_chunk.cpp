/*
 * Pulls rows from a Python iterator and writes each as one COPY text line into a single buffer,
 * stopping once the buffer reaches `min_bytes` or the iterator runs out, then returns the buffer
 * as bytes. encode_row walks one row's fields and hands each to encode_copy_field. On any failure
 * a Python exception is set and the partial chunk is dropped, but the rows already pulled stay
 * consumed from the iterator.
 */
#include "python/conversions/encode_copy_chunk.hpp"

#include "python/conversions/cached_py_object.hpp"
#include "python/conversions/copy_text_py.hpp"
#include "python/capi/method_trampoline.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace zun::py {

namespace {

constexpr Signature<2> kEncodeCopyChunk{"encode_copy_chunk", {"rows", "min_bytes"}};

// Only names the expected kind in the error for a `rows` that is not an
// iterator.
CachedPyObject iterator_abc([]() -> PyObject* {
    PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), "Iterator");
});

// A chunk of up to this size plus one typical row needs no reallocation,
// while a large `min_bytes` does not make every call reserve it all up front.
constexpr std::uint64_t kReserveCap = 1 << 20;
constexpr std::uint64_t kReserveSlack = 4096;

// Always returns false. If looking up the type or either name fails, the exception from that
// failure stays set instead of the TypeError. Example message: "'list' object is not an instance
// of 'Iterator'".
bool raise_not_iterator(PyObject* rows) {
    PyRef iterator = iterator_abc.get();
    if (!iterator) return false;
    PyRef expected = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(iterator.get())));
    PyRef given = PyRef::steal(PyType_GetQualName(Py_TYPE(rows)));
    if (!expected || !given) return false;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%U'", given.get(), expected.get());
    return false;
}

// Appends one row's line: its fields separated by TAB, then LF.
bool encode_row(PyObject* row, std::string& out) {
    // Exact tuples are read by index with no iterator object; tuple subclasses and other iterables
    // take the iterator path below.
    if (PyTuple_CheckExact(row)) {
        const Py_ssize_t count = PyTuple_GET_SIZE(row);
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (i > 0) out.push_back('\t');
            if (!encode_copy_field(PyTuple_GET_ITEM(row, i), out)) return false;
        }
    } else {
        PyRef fields = PyRef::steal(PyObject_GetIter(row));
        if (!fields) return false;
        bool first = true;
        while (PyRef field = PyRef::steal(PyIter_Next(fields.get()))) {
            if (!first) out.push_back('\t');
            first = false;
            if (!encode_copy_field(field.get(), out)) return false;
        }
        // PyIter_Next returns null both at the end and on error, so only PyErr_Occurred tells them
        // apart.
        if (PyErr_Occurred()) return false;
    }
    out.push_back('\n');
    return true;
}

PyObject* encode_copy_chunk(PyObject* /*module*/, const Args<2>& args) {
    PyObject* rows = args[0];
    // Any object with __index__ is accepted. A negative or too-large value makes the conversion
    // return -1 with an error set, which a real maximum value would not.
    PyRef index = PyRef::steal(PyNumber_Index(args[1]));
    std::uint64_t min_bytes = 0;
    if (index) min_bytes = PyLong_AsUnsignedLongLong(index.get());
    if (!index || (min_bytes == static_cast<std::uint64_t>(-1) && PyErr_Occurred())) {
        add_processing_note("min_bytes");
        return nullptr;
    }
    if (!PyIter_Check(rows)) {
        raise_not_iterator(rows);
        return nullptr;
    }
    // The limit is at least 1, so `min_bytes` 0 still encodes one row. Empty bytes then come only
    // from an exhausted iterator, which callers read as the end.
    const std::uint64_t limit = std::max<std::uint64_t>(min_bytes, 1);
    std::string chunk;
    // Examples: `min_bytes` 100 reserves 4196 bytes; `min_bytes` of 10 MiB reserves 1 MiB plus
    // 4096.
    chunk.reserve(static_cast<std::size_t>(std::min(limit, kReserveCap) + kReserveSlack));
    // The size is checked before each row, so a chunk can overshoot by one row: limit 100 with
    // 60-byte rows yields 120 bytes.
    while (chunk.size() < limit) {
        PyRef row = PyRef::steal(PyIter_Next(rows));
        if (!row) {
            if (PyErr_Occurred()) return nullptr;
            break;
        }
        if (!encode_row(row.get(), chunk)) return nullptr;
    }
    return PyBytes_FromStringAndSize(chunk.data(), static_cast<Py_ssize_t>(chunk.size()));
}

PyMethodDef definition = {
    "encode_copy_chunk",
    as_cfunction(fastcall_trampoline<kEncodeCopyChunk, encode_copy_chunk>),
    METH_FASTCALL | METH_KEYWORDS,
    "encode_copy_chunk(rows, min_bytes)\n--\n\n"
    "Encode rows pulled from `rows` (an iterator of sequences) as COPY\n"
    "text lines until at least `min_bytes` accumulate or the iterator is\n"
    "exhausted. Returns the encoded chunk; empty bytes mean exhaustion.\n"
    "The Python COPY context managers loop this to stream a batch in\n"
    "bounded chunks — the GIL is held per chunk, not per batch.",
};

}  // namespace

PyMethodDef* encode_copy_chunk_def() { return &definition; }

}  // namespace zun::py
