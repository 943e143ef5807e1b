/*
 * Compares the current process id with the one recorded at creation and, in any other process,
 * refuses with a ConnectionError naming both pids.
 */
#include "python/capi/process_check.hpp"

#include "core/runtime/runtime.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zun::py {

bool check_owner_process(std::uint32_t creator_pid, const char* what) {
    const std::uint32_t current = core::current_pid();
    if (current == creator_pid) return true;
    // Both pids are widened to unsigned long to match the %lu conversions.
    PyErr_Format(PyExc_ConnectionError,
                 "django_zun %s inherited across fork (made in pid=%lu, used in pid=%lu); its connection "
                 "belongs to the parent process",
                 what, static_cast<unsigned long>(creator_pid), static_cast<unsigned long>(current));
    return false;
}

}  // namespace zun::py
