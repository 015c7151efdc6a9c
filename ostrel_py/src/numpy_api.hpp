#pragma once

// The NumPy C API through one function table per extension module: numpy_api.cpp defines
// the table, every other file refers to it.
#include "python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL ostrel_py_numpy_api
#ifndef OSTREL_PY_DEFINE_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace ostrel_py {

// Loads the table; must run in the module's init before any array is touched. False, with
// the import error set, when NumPy cannot be imported.
bool import_numpy();

}  // namespace ostrel_py
