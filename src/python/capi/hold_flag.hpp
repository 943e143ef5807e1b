#pragma once
// The per-instance access guard of the driver's Python objects: any number of
// shared holders or one exclusive holder. A method holds the object for as
// long as it works on the instance's record, including while it waits with
// the interpreter lock released, so another thread that reaches the same
// object meanwhile finds out instead of racing it.
//
// The flag is read and written only with the interpreter lock held; a hold
// taken before a blocking wait is released after the lock is taken back.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <stdexcept>
#include <utility>

namespace zun::py {

class HoldFlag {
public:
    bool try_shared() noexcept {
        if (state_ < 0) return false;
        ++state_;
        return true;
    }
    void release_shared() noexcept { --state_; }

    bool try_exclusive() noexcept {
        if (state_ != 0) return false;
        state_ = kExclusive;
        return true;
    }
    void release_exclusive() noexcept { state_ = 0; }

private:
    static constexpr Py_ssize_t kExclusive = -1;
    // 0: free; above 0: that many shared holders; kExclusive: one exclusive holder.
    Py_ssize_t state_ = 0;
};

class SharedHold {
public:
    explicit SharedHold(HoldFlag& flag) noexcept : flag_(&flag) {}
    SharedHold(SharedHold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    SharedHold& operator=(SharedHold&&) = delete;
    ~SharedHold() {
        if (flag_ != nullptr) flag_->release_shared();
    }

private:
    HoldFlag* flag_;
};

class ExclusiveHold {
public:
    explicit ExclusiveHold(HoldFlag& flag) noexcept : flag_(&flag) {}
    ExclusiveHold(ExclusiveHold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    ExclusiveHold& operator=(ExclusiveHold&&) = delete;
    ~ExclusiveHold() { release(); }

    // Lets go before the end of the scope (before running user callbacks,
    // which may come back to the same object).
    void release() noexcept {
        if (flag_ != nullptr) std::exchange(flag_, nullptr)->release_exclusive();
    }

private:
    HoldFlag* flag_;
};

// Shared hold for a method's receiver; on conflict sets RuntimeError
// "Already mutably borrowed" and returns nothing.
inline std::optional<SharedHold> hold_shared(HoldFlag& flag) {
    if (!flag.try_shared()) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return std::nullopt;
    }
    return std::optional<SharedHold>(std::in_place, flag);
}

// Exclusive hold for a method's receiver; on conflict sets RuntimeError
// "Already borrowed" and returns nothing.
inline std::optional<ExclusiveHold> hold_exclusive(HoldFlag& flag) {
    if (!flag.try_exclusive()) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return std::nullopt;
    }
    return std::optional<ExclusiveHold>(std::in_place, flag);
}

// Exclusive hold taken inside a body, where a conflict means the object was
// re-entered in a way the driver never expects: it is thrown as an unexpected
// failure.
inline ExclusiveHold hold_exclusive_or_throw(HoldFlag& flag) {
    if (!flag.try_exclusive()) throw std::runtime_error("Already borrowed");
    return ExclusiveHold(flag);
}

}  // namespace zun::py
