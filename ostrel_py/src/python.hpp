#pragma once

// The one way this module includes the interpreter's headers: stable ABI of 3.11
// (Py_LIMITED_API is set by the build), sizes as Py_ssize_t.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
