#include "python/conversions/copy_data_arg.hpp"

#include "python/capi/arg_convert.hpp"
#include "python/capi/buffer_view.hpp"
#include "python/capi/ordinary_error.hpp"
#include "python/conversions/python_buffer.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace zun::py {

namespace {

// Whether the view holds unsigned bytes, as memoryview(bytes) and
// memoryview(bytearray) do, sliced, strided or reshaped: its bytes are then
// the data, in the order bytes(view) gives them.
bool holds_unsigned_bytes(const Py_buffer& view) {
    const bool unsigned_bytes = view.format == nullptr || std::strcmp(view.format, "B") == 0;
    return unsigned_bytes && view.itemsize == 1;
}

enum class ViewRead { Copied, NotUnsignedBytes, Failed };

// A memoryview of unsigned bytes copied through its buffer, in one copy like
// bytes: item by item it would make a Python int per byte (and could not
// walk a view of more than one dimension). Views of any other format are
// left to the item-by-item rule, which decides what their items mean.
// Failed (with the exception raised) for a released view.
ViewRead copy_byte_view(PyObject* view_object, Bytes& out) {
    BufferView buffer;
    if (!buffer.acquire(view_object)) return ViewRead::Failed;
    const Py_buffer& view = buffer.view();
    if (!holds_unsigned_bytes(view)) return ViewRead::NotUnsignedBytes;
    const auto size = static_cast<std::size_t>(view.len);
    if (PyBuffer_IsContiguous(&view, 'C')) {
        out = Bytes::copy_from({static_cast<const char*>(view.buf), size});
        return ViewRead::Copied;
    }
    if (size == 0) {
        out = Bytes{};
        return ViewRead::Copied;
    }
    BytesMut gathered(size);
    if (PyBuffer_ToContiguous(gathered.spare_data(), &view, view.len, 'C') < 0) return ViewRead::Failed;
    gathered.commit(size);
    out = gathered.split();
    return ViewRead::Copied;
}

}  // namespace

std::optional<Bytes> copy_data_arg(PyObject* obj) {
    if (PyBytes_Check(obj))
        return Bytes::copy_from({PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))});
    if (PyByteArray_Check(obj))
        return Bytes::copy_from({PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj))});
    if (PyMemoryView_Check(obj)) {
        Bytes copied;
        switch (copy_byte_view(obj, copied)) {
            case ViewRead::Copied: return copied;
            case ViewRead::Failed: return std::nullopt;
            case ViewRead::NotUnsignedBytes: break;
        }
    }
    if (defines_python_buffer(Py_TYPE(obj))) {
        // Read as memoryview(obj) reads it, by the rules for a view; the
        // class's buffer is released (its __release_buffer__ runs) before
        // the write returns, as a view's is.
        PyRef view = PyRef::steal(PyMemoryView_FromObject(obj));
        if (!view) return std::nullopt;
        return copy_data_arg(view.get());
    }
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a 'str' cannot be extracted into a list of bytes");
        return std::nullopt;
    }
    if (!PySequence_Check(obj)) {
        raise_not_instance(obj, "Sequence");
        return std::nullopt;
    }
    Py_ssize_t hint = PySequence_Size(obj);
    if (hint < 0) {
        if (!discard_ordinary_error()) return std::nullopt;
        hint = 0;
    }
    std::string buffer;
    buffer.reserve(static_cast<std::size_t>(hint));
    PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
    if (!iterator) return std::nullopt;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        const long long value = PyLong_AsLongLong(item.get());
        if (value == -1 && PyErr_Occurred()) return std::nullopt;
        if (value < 0 || value > std::numeric_limits<std::uint8_t>::max()) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return std::nullopt;
        }
        buffer.push_back(static_cast<char>(value));
    }
    if (PyErr_Occurred()) return std::nullopt;
    return Bytes::copy_from(buffer);
}

}  // namespace zun::py
