/*
 * The macro makes this file hold the NumPy table import_numpy fills.
 */
#define OSTREL_PY_DEFINE_NUMPY_API
#include "numpy_api.hpp"

namespace ostrel_py {

bool import_numpy() { return _import_array() >= 0; }

}  // namespace ostrel_py
