#include "python/conversions/cached_py_object.hpp"

#include "python/capi/ordinary_error.hpp"

namespace zun::py {

PyRef CachedPyObject::fill() {
    std::unique_lock<std::mutex> lock(fill_mutex_, std::defer_lock);
    {
        // The thread filling the slot needs the interpreter lock to import, so
        // a reader must not hold it while waiting for the fill; it takes the
        // lock back once it owns the fill itself.
        GilRelease released;
        lock.lock();
    }
    if (PyObject* value = value_.load(std::memory_order_acquire)) return PyRef::borrow(value);
    if (absent_.load(std::memory_order_acquire)) return {};
    PyObject* found = lookup_();
    if (found == nullptr) {
        // An import stopped by Ctrl-C says nothing about whether the module
        // exists: the interrupt goes to the caller and the next read tries
        // again.
        if (on_failure_ == OnFailure::RememberAbsent && discard_ordinary_error()) {
            absent_.store(true, std::memory_order_release);
        }
        return {};
    }
    value_.store(found, std::memory_order_release);
    return PyRef::borrow(found);
}

namespace {

// `module`.`first`, then its attribute `second` when given.
PyObject* import_attribute(const char* module, const char* first, const char* second = nullptr) {
    PyRef imported = PyRef::steal(PyImport_ImportModule(module));
    if (!imported) return nullptr;
    PyRef value = PyRef::steal(PyObject_GetAttrString(imported.get(), first));
    if (!value || second == nullptr) return value.release();
    return PyObject_GetAttrString(value.get(), second);
}

PyObject* lookup_uuid_new() {
    PyRef uuid = uuid_class.get();
    if (!uuid) return nullptr;
    return PyObject_GetAttrString(uuid.get(), "__new__");
}

}  // namespace

CachedPyObject date_class([] { return import_attribute("datetime", "date"); });
CachedPyObject time_class([] { return import_attribute("datetime", "time"); });
CachedPyObject datetime_class([] { return import_attribute("datetime", "datetime"); });
CachedPyObject timedelta_class([] { return import_attribute("datetime", "timedelta"); });
CachedPyObject timezone_class([] { return import_attribute("datetime", "timezone"); });
CachedPyObject timezone_utc([] { return import_attribute("datetime", "timezone", "utc"); });
CachedPyObject decimal_class([] { return import_attribute("decimal", "Decimal"); });
CachedPyObject uuid_class([] { return import_attribute("uuid", "UUID"); });
CachedPyObject uuid_new(lookup_uuid_new);
CachedPyObject safe_uuid_unknown([] { return import_attribute("uuid", "SafeUUID", "unknown"); });
CachedPyObject range_class([] { return import_attribute("psycopg.types.range", "Range"); },
                           CachedPyObject::OnFailure::RememberAbsent);
CachedPyObject multirange_class([] { return import_attribute("psycopg.types.multirange", "Multirange"); },
                                CachedPyObject::OnFailure::RememberAbsent);
CachedPyObject int_attr_name([] { return PyUnicode_InternFromString("int"); });
CachedPyObject is_safe_attr_name([] { return PyUnicode_InternFromString("is_safe"); });
CachedPyObject buffer_method_name([] { return PyUnicode_InternFromString("__buffer__"); });

}  // namespace zun::py
