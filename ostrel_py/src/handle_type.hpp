#pragma once

#include "python.hpp"

namespace ostrel_py {

// Creates the class `Handle` for the module (a heap type of the stable ABI); a new reference,
// or null with the error set.
PyObject* create_handle_type(PyObject* module);

class HandleState;

// The state behind a Handle of a class that create_handle_type made, for a test probe's look
// inside; null for any other object, and for a handle that failed to start.
HandleState* handle_state(PyObject* object);

// The module's and the class's version string.
inline constexpr const char* kVersion = "0.0.4";

}  // namespace ostrel_py
