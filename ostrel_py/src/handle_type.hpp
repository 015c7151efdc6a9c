#pragma once

#include "python.hpp"

namespace ostrel_py {

// Creates the class `Handle` for the module (a heap type of the stable ABI); a new reference,
// or null with the error set.
PyObject* create_handle_type(PyObject* module);

// The module's and the class's version string.
inline constexpr const char* kVersion = "0.0.4";

}  // namespace ostrel_py
