// The extension module `ostrel`: the class Handle and the version string.

#include "handle_type.hpp"
#include "interpreter_gate.hpp"
#include "numpy_api.hpp"
#include "py_ref.hpp"
#include "python.hpp"

namespace {

constexpr const char* kModuleDoc =
    "LiDAR-inertial odometry: point clouds, IMU samples and (optionally) wheel odometry go in;\n"
    "for every processed scan come out the pose (position, and orientation as a quaternion in the\n"
    "order w, x, y, z), the linear and angular velocity, their covariances and the scan's deskewed\n"
    "points. Create an ostrel.Handle (with the embedded default configuration or a configuration\n"
    "file), feed it with add_imu(), add_pointcloud() and add_odom() or their ROS-message forms, and\n"
    "take the results with recv(), try_recv() or a callback set with set_callback();\n"
    "help(ostrel.Handle) describes each method, its units, frames and errors.";

// A size of -1 gives the module no per-module state, and the null methods table gives it no
// functions of its own; Handle and __version__ are added in PyInit_ostrel.
PyModuleDef ostrel_module = {
    PyModuleDef_HEAD_INIT, "ostrel", kModuleDoc, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_ostrel() {
  using ostrel_py::PyRef;
  // The table must be loaded before create_handle_type or anything else touches an array. On
  // failure the import error is already set, and returning null passes it on.
  if (!ostrel_py::import_numpy()) return nullptr;
  // Each early return below drops this reference through PyRef's destructor, so a failed init
  // leaves no module behind.
  PyRef module = PyRef::steal(PyModule_Create(&ostrel_module));
  if (!module) return nullptr;
  const PyRef handle = PyRef::steal(ostrel_py::create_handle_type(module.get()));
  // PyModule_AddObjectRef adds its own reference, so `handle` still releases its own at the end of
  // its scope.
  if (!handle || PyModule_AddObjectRef(module.get(), "Handle", handle.get()) < 0) return nullptr;
  if (PyModule_AddStringConstant(module.get(), "__version__", ostrel_py::kVersion) < 0) return nullptr;
  if (!ostrel_py::interpreter::install_exit_hook()) return nullptr;
  // The reference is handed to the import machinery only once every step has succeeded.
  return module.release();
}
