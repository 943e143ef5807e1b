#pragma once
// Python classes and objects that value conversion needs on every row,
// looked up once per process on first use and then kept, so that no
// conversion imports a module or reads a module attribute on its common path.

#include "python/capi/py_ref.hpp"

#include <atomic>
#include <mutex>

namespace zun::py {

// A process-wide slot filled at most once. The lookup returns a new reference,
// or nullptr with a Python exception set.
class CachedPyObject {
public:
    using Lookup = PyObject* (*)();

    enum class OnFailure {
        // The lookup's exception goes to the caller; the next read tries again.
        Retry,
        // The first ordinary failure settles the slot as absent for good; the
        // lookup's exception is dropped and no read ever tries again. An
        // interrupt (KeyboardInterrupt, SystemExit) goes to the caller, as
        // for Retry.
        RememberAbsent,
    };

    constexpr explicit CachedPyObject(Lookup lookup, OnFailure on_failure = OnFailure::Retry) noexcept
        : lookup_(lookup), on_failure_(on_failure) {}
    CachedPyObject(const CachedPyObject&) = delete;
    CachedPyObject& operator=(const CachedPyObject&) = delete;

    // A new reference to the cached object, running the lookup if the slot is
    // still empty. Empty on failure: with the lookup's exception set for a
    // Retry slot or an interrupted lookup; with no exception set for an
    // absent RememberAbsent slot.
    // Requires the interpreter lock.
    PyRef get() {
        if (PyObject* value = value_.load(std::memory_order_acquire)) return PyRef::borrow(value);
        if (absent_.load(std::memory_order_acquire)) return {};
        return fill();
    }

private:
    PyRef fill();

    Lookup lookup_;
    OnFailure on_failure_;
    // Held for the whole lookup, so concurrent first readers wait for the one
    // lookup instead of running their own.
    std::mutex fill_mutex_;
    std::atomic<PyObject*> value_{nullptr};  // owned for the life of the process
    std::atomic<bool> absent_{false};
};

// The slots shared by parameter conversion, result conversion and COPY text.
extern CachedPyObject date_class;          // datetime.date
extern CachedPyObject time_class;          // datetime.time
extern CachedPyObject datetime_class;      // datetime.datetime
extern CachedPyObject timedelta_class;     // datetime.timedelta
extern CachedPyObject timezone_class;      // datetime.timezone
extern CachedPyObject timezone_utc;        // datetime.timezone.utc
extern CachedPyObject decimal_class;       // decimal.Decimal
extern CachedPyObject uuid_class;          // uuid.UUID
extern CachedPyObject uuid_new;            // uuid.UUID.__new__
extern CachedPyObject safe_uuid_unknown;   // uuid.SafeUUID.unknown
extern CachedPyObject range_class;         // psycopg.types.range.Range; absent without psycopg
extern CachedPyObject multirange_class;    // psycopg.types.multirange.Multirange; likewise
extern CachedPyObject int_attr_name;       // the interned str "int"
extern CachedPyObject is_safe_attr_name;   // the interned str "is_safe"
extern CachedPyObject buffer_method_name;  // the interned str "__buffer__"

}  // namespace zun::py
