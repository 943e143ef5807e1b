#include "python/conversions/shared_ints.hpp"

namespace zun::py {

PyObject* shared_ints[kSharedIntCount] = {};

PyObject* make_shared_int(std::size_t value) {
    PyObject* made = PyLong_FromSize_t(value);
    if (made == nullptr) return nullptr;
    // The table keeps the reference it was made with; the caller gets one more.
    shared_ints[value] = made;
    return Py_NewRef(made);
}

}  // namespace zun::py
