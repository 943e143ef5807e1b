#pragma once
// Dropping an error that a conversion may fall back from, and only such an
// error.
//
// Several conversions try one reading of an object and, when Python code of
// the object (__index__, __float__, __len__, an isinstance hook) raises, go on
// with the next reading. That is right for an ordinary error: the object
// simply is not that kind of value. A KeyboardInterrupt or SystemExit raised
// from the same hook is the user stopping the call; dropping it would lose the
// interrupt and send a value the caller never meant (the str() of the object).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zun::py {

// With an exception raised: clears it and gives true when it is an Exception;
// gives false and leaves it raised when it is any other BaseException, which
// the caller then passes on as its own failure.
inline bool discard_ordinary_error() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

}  // namespace zun::py
