#include "handle_type.hpp"

#include <memory>
#include <optional>
#include <string>

#include "cloud_input.hpp"
#include "convert.hpp"
#include "handle.hpp"
#include "imu_odom_input.hpp"
#include "py_ref.hpp"
#include "python_error.hpp"

namespace ostrel_py {

namespace {

// The Python object. `borrow` is the access rule of the handle: 0 free, n > 0 shared users,
// −1 one exclusive user. It changes only under the interpreter lock.
struct HandleObject {
  PyObject_HEAD
  std::unique_ptr<HandleState> state;
  int borrow;
};

HandleObject* as_handle(PyObject* self) { return reinterpret_cast<HandleObject*>(self); }

// A copy of a handle in a child made by fork(): its threads stayed in the parent, and locks they
// held may never be given back here. It is neither used nor shut down.
bool forked_copy(const HandleObject* h) { return h->state && h->state->in_forked_child(); }

void refuse_forked_copy(const HandleObject* h) {
  if (forked_copy(h)) {
    raise(PyExc_RuntimeError,
          "Handle cannot be used in a forked child process: its threads run only in the process that created it");
  }
}

// One use of the handle for the length of a method call. A conflicting call fails at once
// instead of waiting; in practice it meets a recv() that waits without the interpreter lock.
class Borrow {
 public:
  static Borrow exclusive(PyObject* self) {
    HandleObject* h = as_handle(self);
    refuse_forked_copy(h);
    if (h->borrow != 0) raise(PyExc_RuntimeError, "Already borrowed");
    h->borrow = -1;
    return Borrow(h);
  }
  static Borrow shared(PyObject* self) {
    HandleObject* h = as_handle(self);
    refuse_forked_copy(h);
    if (h->borrow < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++h->borrow;
    return Borrow(h);
  }
  Borrow(Borrow&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Borrow& operator=(Borrow&&) = delete;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() {
    if (handle_ == nullptr) return;
    if (handle_->borrow < 0) {
      handle_->borrow = 0;
    } else {
      --handle_->borrow;
    }
  }

  HandleState& state() const { return *handle_->state; }

 private:
  explicit Borrow(HandleObject* handle) : handle_(handle) {}
  HandleObject* handle_;
};

template <std::size_t N>
void parse(PyObject* args, PyObject* kwargs, const char* format, const char* const (&names)[N], auto*... out) {
  if (PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), out...) == 0) raise_current();
}

PyRef none() { return PyRef::borrow(Py_None); }

// ---- construction and destruction --------------------------------------------------------

PyObject* handle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"config_path", "device_specific_pointcloud2", nullptr};
    PyObject* config_path = Py_None;
    PyObject* device_specific = nullptr;
    parse(args, kwargs, "|OO:Handle", names, &config_path, &device_specific);
    std::optional<std::string> path;
    if (config_path != Py_None) path = convert_argument("config_path", [&] { return to_filesystem_path(config_path); });
    bool device_specific_pointcloud2 = true;
    if (device_specific != nullptr) {
      device_specific_pointcloud2 =
          convert_argument("device_specific_pointcloud2", [&] { return to_bool(device_specific); });
    }

    std::unique_ptr<HandleState> state = HandleState::start(path, device_specific_pointcloud2);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyRef self = checked(alloc(type, 0));
    HandleObject* h = as_handle(self.get());
    std::construct_at(&h->state, std::move(state));
    h->borrow = 0;
    return self;
  });
}

void handle_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  // Shutting down may run Python code (dropping the callback); keep a pending error apart.
  PyObject* error_type = nullptr;
  PyObject* error_value = nullptr;
  PyObject* error_traceback = nullptr;
  PyErr_Fetch(&error_type, &error_value, &error_traceback);
  HandleObject* h = as_handle(self);
  // A forked copy waits for nothing: its state, with the callback it holds, is left to the
  // child's end.
  if (forked_copy(h)) (void)h->state.release();
  std::destroy_at(&h->state);
  PyErr_Restore(error_type, error_value, error_traceback);

  PyTypeObject* type = Py_TYPE(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

// A callback that refers back to its handle forms a cycle the collector must see through.
int handle_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  HandleObject* h = as_handle(self);
  if (h->state && !forked_copy(h)) {
    PyObject* callback = h->state->callback_for_gc();
    Py_VISIT(callback);
  }
  return 0;
}

int handle_clear(PyObject* self) {
  HandleObject* h = as_handle(self);
  if (h->state && !forked_copy(h)) {
    try {
      h->state->clear_callback();
    } catch (...) {
      // a broken slot keeps its reference
    }
  }
  return 0;
}

// ---- methods ------------------------------------------------------------------------------

PyObject* set_callback(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"callback", nullptr};
    PyObject* callback = nullptr;
    parse(args, kwargs, "O:set_callback", names, &callback);
    const Borrow borrow = Borrow::exclusive(self);
    if (callback != Py_None && PyCallable_Check(callback) == 0) {
      raise(PyExc_ValueError, "callback must be callable or None");
    }
    borrow.state().set_callback(callback);
    return none();
  });
}

PyObject* clear_callback(PyObject* self, PyObject*) {
  return call_boundary([&] {
    const Borrow borrow = Borrow::exclusive(self);
    borrow.state().clear_callback();
    return none();
  });
}

PyObject* add_imu(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    const ImuArguments a = bind_imu_arguments(args, kwargs, "OOOOOOOO:add_imu");
    const Borrow borrow = Borrow::shared(self);
    borrow.state().forward_imu(imu_from_arguments(a));
    return none();
  });
}

PyObject* add_imu_ros(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"imu", nullptr};
    PyObject* imu = nullptr;
    parse(args, kwargs, "O:add_imu_ros", names, &imu);
    const Borrow borrow = Borrow::shared(self);
    borrow.state().forward_imu(imu_from_ros(imu));
    return none();
  });
}

PyObject* add_odom(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    const OdomArguments a = bind_odom_arguments(args, kwargs, "OOOOO:add_odom");
    const Borrow borrow = Borrow::shared(self);
    borrow.state().forward_odom(odom_from_arguments(a));
    return none();
  });
}

PyObject* add_odom_ros(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"odom", nullptr};
    PyObject* odom = nullptr;
    parse(args, kwargs, "O:add_odom_ros", names, &odom);
    const Borrow borrow = Borrow::shared(self);
    borrow.state().forward_odom(odom_from_ros(odom));
    return none();
  });
}

PyObject* add_pointcloud(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"cloud", "timestamp_sec", "timestamp_nanosec", nullptr};
    PyObject* cloud = nullptr;
    PyObject* timestamp_sec = Py_None;
    PyObject* timestamp_nanosec = Py_None;
    parse(args, kwargs, "O|OO:add_pointcloud", names, &cloud, &timestamp_sec, &timestamp_nanosec);
    const Borrow borrow = Borrow::exclusive(self);
    const CloudStamp stamp = convert_cloud_timestamps(timestamp_sec, timestamp_nanosec);
    HandleState& state = borrow.state();
    const std::uint64_t scan_id = state.add_pointcloud(decodable_cloud_input(cloud, stamp, state.lidar_vendor()));
    return checked(PyLong_FromUnsignedLongLong(scan_id));
  });
}

PyObject* add_pointcloud2_ros(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"cloud", nullptr};
    PyObject* cloud = nullptr;
    parse(args, kwargs, "O:add_pointcloud2_ros", names, &cloud);
    const Borrow borrow = Borrow::exclusive(self);
    HandleState& state = borrow.state();
    const std::uint64_t scan_id = state.add_pointcloud(decodable_ros_cloud(cloud, state.lidar_vendor()));
    return checked(PyLong_FromUnsignedLongLong(scan_id));
  });
}

PyObject* try_recv(PyObject* self, PyObject*) {
  return call_boundary([&] {
    const Borrow borrow = Borrow::exclusive(self);
    return borrow.state().try_recv();
  });
}

PyObject* recv(PyObject* self, PyObject*) {
  return call_boundary([&] {
    const Borrow borrow = Borrow::exclusive(self);
    return borrow.state().recv();
  });
}

PyObject* version(PyObject*, PyObject*) {
  return call_boundary([] { return checked(PyUnicode_FromString(kVersion)); });
}

template <typename F>
PyCFunction method(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef handle_methods[] = {
    {"set_callback", method(set_callback), kArgs,
     "set_callback($self, callback)\n--\n\n"
     "Set an odometry callback (async) like `ostrel_set_callback` in the C bindings.\n"
     "\n"
     "Semantics (mirrors C):\n"
     "- If a callback is set (non-None), odometry results are delivered to the callback from a\n"
     "  background thread and are NOT queued for `try_recv()` / `recv()`.\n"
     "- If callback is None, results are queued and can be consumed via `try_recv()` / `recv()`."},
    {"clear_callback", clear_callback, METH_NOARGS,
     "clear_callback($self)\n--\n\nDisable odometry callback (equivalent to `set_callback(None)`)."},
    {"add_imu", method(add_imu), kArgs,
     "add_imu($self, timestamp_sec, timestamp_nanosec, orientation, orientation_covariance, angular_velocity, "
     "angular_velocity_covariance, linear_acceleration, linear_acceleration_covariance)\n--\n\n"
     "Add an IMU message"},
    {"add_imu_ros", method(add_imu_ros), kArgs,
     "add_imu_ros($self, imu)\n--\n\n"
     "Add a ROS2 `sensor_msgs/msg/Imu` Python object directly.\n"
     "\n"
     "Works with messages coming from `mcap_ros2` or `rclpy`."},
    {"add_odom", method(add_odom), kArgs,
     "add_odom($self, timestamp_sec, timestamp_nanosec, twist_linear, twist_angular, twist_covariance)\n--\n\n"
     "Add an odometry message"},
    {"add_odom_ros", method(add_odom_ros), kArgs,
     "add_odom_ros($self, odom)\n--\n\n"
     "Add a ROS2 `nav_msgs/msg/Odometry` Python object directly.\n"
     "\n"
     "Only uses `header.stamp` and `twist` fields."},
    {"add_pointcloud", method(add_pointcloud), kArgs,
     "add_pointcloud($self, cloud, timestamp_sec=None, timestamp_nanosec=None)\n--\n\n"
     "Add a point cloud\n"
     "\n"
     "Accepts multiple input formats:\n"
     "1. PointCloud2 dict (ROS2 format)\n"
     "2. Numpy array (Nx3/Nx4/Nx5)\n"
     "   - Nx3: [x, y, z]\n"
     "   - Nx4: [x, y, z, t] where `t` is `uint32` nanoseconds offset (relative to header timestamp)\n"
     "   - Nx5: [x, y, z, intensity, t]\n"
     "3. List of points with the same shapes as above\n"
     "\n"
     "Timestamp semantics:\n"
     "- For dict/ROS2 PointCloud2: uses `header.stamp` as the scan reference time.\n"
     "- For numpy/list inputs: you must provide `timestamp_sec`/`timestamp_nanosec` which become the\n"
     "  scan header timestamp (absolute), and optional per-point `t` values are interpreted as\n"
     "  nanoseconds offset relative to that header time."},
    {"add_pointcloud2_ros", method(add_pointcloud2_ros), kArgs,
     "add_pointcloud2_ros($self, cloud)\n--\n\n"
     "Add a ROS2 `sensor_msgs/msg/PointCloud2` Python object directly."},
    {"try_recv", try_recv, METH_NOARGS, "try_recv($self)\n--\n\nTry to receive odometry (non-blocking)"},
    {"recv", recv, METH_NOARGS, "recv($self)\n--\n\nBlocking receive odometry"},
    {"version", version, METH_NOARGS | METH_STATIC, "version()\n--\n\nGet version"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot handle_slots[] = {
    {Py_tp_doc, const_cast<char*>("Handle(config_path=None, device_specific_pointcloud2=True)\n--\n\n"
                                  "Python wrapper for Ostrel handle")},
    {Py_tp_new, reinterpret_cast<void*>(handle_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(handle_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(handle_clear)},
    {Py_tp_methods, handle_methods},
    {0, nullptr},
};

PyType_Spec handle_spec = {
    "ostrel.Handle",
    sizeof(HandleObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    handle_slots,
};

}  // namespace

PyObject* create_handle_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &handle_spec, nullptr);
}

}  // namespace ostrel_py
