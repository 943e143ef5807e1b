#pragma once
// A buffer export held for as long as its bytes are read: the exporter (a
// bytearray behind a memoryview) can neither be resized nor freed until it
// is released, and an exception on the way cannot leave it locked.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zun::py {

class BufferView {
public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }
    // False, with the exception raised, when `obj` exports no buffer.
    bool acquire(PyObject* obj) {
        held_ = PyObject_GetBuffer(obj, &view_, PyBUF_FULL_RO) == 0;
        return held_;
    }
    Py_buffer& view() noexcept { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace zun::py
