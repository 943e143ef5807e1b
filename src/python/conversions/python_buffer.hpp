#pragma once
// Objects whose class exports its buffer in Python code (PEP 688: a class
// that defines __buffer__ supports the buffer protocol from Python 3.12 on,
// as memoryview() shows). They are bytes-like wherever the driver takes
// bytes; told apart from the C exporters (numpy's scalars, array.array),
// which keep their own readings.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zun::py {

// Whether `type`, or a Python class it inherits from, defines __buffer__
// itself. Reads the classes' dictionaries without a Python call, so it
// cannot fail and runs none of the class's code.
bool defines_python_buffer(PyTypeObject* type);

}  // namespace zun::py
