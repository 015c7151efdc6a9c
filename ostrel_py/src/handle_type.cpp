/*
 * Defines the Python class Handle as a heap type of the stable ABI. handle_new parses its
 * arguments, starts a HandleState and places it in the new object. Each method first refuses a
 * copy left in a forked child, then takes the state's HandleAccess: exclusive for changing the
 * callback, a feeding token for the add_* calls and try_recv, and only a check for recv. It then
 * hands converted input to the state. Dealloc, traverse and clear let the cyclic collector see the
 * callback and keep a pending Python error intact across shutdown.
 */
#include "handle_type.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cloud_input.hpp"
#include "convert.hpp"
#include "handle.hpp"
#include "handle_access.hpp"
#include "handle_docs.hpp"
#include "imu_odom_input.hpp"
#include "py_ref.hpp"
#include "python_error.hpp"

namespace ostrel_py {

namespace {

// The Python object. Which calls may be inside it at once is the state's HandleAccess.
struct HandleObject {
  // The header must come first so that a PyObject* can be cast to HandleObject*. `state` is not
  // constructed by the allocator: handle_new builds it in place and handle_dealloc destroys it.
  PyObject_HEAD
  std::unique_ptr<HandleState> state;
};

// Valid only for objects of this type, because PyObject_HEAD opens the struct.
HandleObject* as_handle(PyObject* self) { return reinterpret_cast<HandleObject*>(self); }

// A copy of a handle in a child made by fork(): its threads stayed in the parent, and locks they
// held may never be given back here. It is neither used nor shut down.
bool forked_copy(const HandleObject* h) { return h->state && h->state->in_forked_child(); }

// The state of a handle that may be used in this process.
HandleState& usable_state(PyObject* self) {
  const HandleObject* h = as_handle(self);
  // A copy in a forked child ends every method here with RuntimeError, before any access is taken
  // or any state is touched.
  if (forked_copy(h)) {
    raise(PyExc_RuntimeError,
          "Handle cannot be used in a forked child process: its threads run only in the process that created it");
  }
  return *h->state;
}

// The names array must end in nullptr and match the format's converters one for one. The
// const_cast is needed only because the C API takes char**. A parse failure leaves the
// interpreter's error set, and raise_current carries it out as an exception.
template <std::size_t N>
void parse(PyObject* args, PyObject* kwargs, const char* format, const char* const (&names)[N], auto*... out) {
  if (PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), out...) == 0) raise_current();
}

// The result of every method that gives nothing back.
PyRef none() { return PyRef::borrow(Py_None); }

// The access errors, as the methods that took the handle for exclusive or for shared use raised
// them before feeding calls waited for one another.
constexpr const char* kBorrowed = "Already borrowed";
// IMU and odometry feeding calls report kMutablyBorrowed when access is refused. Pointcloud
// feeding, try_recv and recv report kBorrowed.
constexpr const char* kMutablyBorrowed = "Already mutably borrowed";

// ---- construction and destruction --------------------------------------------------------

PyObject* handle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Arguments are parsed and the state is started before the object is allocated. A failing start
  // therefore never leaves a half-built Handle that dealloc would have to cope with.
  return call_boundary([&] {
    static const char* const names[] = {"config_path", "device_specific_pointcloud2", nullptr};
    // Passing None, or leaving config_path out, keeps `path` empty.
    PyObject* config_path = Py_None;
    PyObject* device_specific = nullptr;
    parse(args, kwargs, "|OO:Handle", names, &config_path, &device_specific);
    std::optional<std::string> path;
    if (config_path != Py_None) path = convert_argument("config_path", [&] { return to_filesystem_path(config_path); });
    // When the argument is absent, device-specific PointCloud2 decoding stays on.
    bool device_specific_pointcloud2 = true;
    if (device_specific != nullptr) {
      device_specific_pointcloud2 =
          convert_argument("device_specific_pointcloud2", [&] { return to_bool(device_specific); });
    }

    std::unique_ptr<HandleState> state = HandleState::start(path, device_specific_pointcloud2);
    // The allocator is fetched through PyType_GetSlot, as a stable-ABI heap type requires, rather
    // than read from the type struct.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyRef self = checked(alloc(type, 0));
    // The allocated memory holds no live unique_ptr yet, so the field is constructed in place and
    // takes ownership of the started state.
    std::construct_at(&as_handle(self.get())->state, std::move(state));
    return self;
  });
}

// Untracking comes first, so that the collector never visits an object whose state is being torn
// down.
void handle_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  // Shutting down may run Python code (dropping the callback); keep a pending error apart.
  PyObject* error_type = nullptr;
  PyObject* error_value = nullptr;
  PyObject* error_traceback = nullptr;
  // Destroying the state may call into Python. The error fetched here is restored afterwards, so
  // deallocation neither loses nor clobbers an exception already in flight.
  PyErr_Fetch(&error_type, &error_value, &error_traceback);
  HandleObject* h = as_handle(self);
  // A forked copy waits for nothing: its state, with the callback it holds, is left to the
  // child's end.
  if (forked_copy(h)) (void)h->state.release();
  std::destroy_at(&h->state);
  PyErr_Restore(error_type, error_value, error_traceback);

  // Instances of a heap type hold a reference to their type. It is dropped only after the memory
  // is freed, because the free slot is read from that type.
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
    // Py_VISIT skips a null pointer, so a handle without a callback visits nothing here.
    PyObject* callback = h->state->callback_for_gc();
    Py_VISIT(callback);
  }
  return 0;
}

// tp_clear must not raise, so any exception from clear_callback is swallowed.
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
  // Exclusive access is taken before the callable check, so a call that overlaps another reports
  // the access error first.
  return call_boundary([&] {
    static const char* const names[] = {"callback", nullptr};
    PyObject* callback = nullptr;
    parse(args, kwargs, "O:set_callback", names, &callback);
    HandleState& state = usable_state(self);
    const HandleAccess::Exclusive alone = state.access().exclusive("set_callback");
    // None is accepted here and passed on to the state as is.
    if (callback != Py_None && PyCallable_Check(callback) == 0) {
      raise(PyExc_ValueError, fmt::format("callback must be callable or None (got {})", type_name(callback)));
    }
    state.set_callback(callback);
    return none();
  });
}

PyObject* clear_callback(PyObject* self, PyObject*) {
  return call_boundary([&] {
    HandleState& state = usable_state(self);
    const HandleAccess::Exclusive alone = state.access().exclusive("clear_callback");
    state.clear_callback();
    return none();
  });
}

PyObject* add_imu(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    // Arguments are bound before the handle is checked, but converted only while the feeding token
    // is held.
    const ImuArguments a = bind_imu_arguments(args, kwargs, "OOOOOOOO:add_imu");
    HandleState& state = usable_state(self);
    const HandleAccess::Feeding feeding = state.access().feeding("add_imu", kMutablyBorrowed);
    state.forward_imu(imu_from_arguments(a));
    return none();
  });
}

PyObject* add_imu_ros(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"imu", nullptr};
    PyObject* imu = nullptr;
    parse(args, kwargs, "O:add_imu_ros", names, &imu);
    HandleState& state = usable_state(self);
    const HandleAccess::Feeding feeding = state.access().feeding("add_imu_ros", kMutablyBorrowed);
    state.forward_imu(imu_from_ros(imu));
    return none();
  });
}

PyObject* add_odom(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    const OdomArguments a = bind_odom_arguments(args, kwargs, "OOOOO:add_odom");
    HandleState& state = usable_state(self);
    const HandleAccess::Feeding feeding = state.access().feeding("add_odom", kMutablyBorrowed);
    state.forward_odom(odom_from_arguments(a));
    return none();
  });
}

PyObject* add_odom_ros(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"odom", nullptr};
    PyObject* odom = nullptr;
    parse(args, kwargs, "O:add_odom_ros", names, &odom);
    HandleState& state = usable_state(self);
    const HandleAccess::Feeding feeding = state.access().feeding("add_odom_ros", kMutablyBorrowed);
    state.forward_odom(odom_from_ros(odom));
    return none();
  });
}

// Both timestamps are optional and default to None. They are converted by
// convert_cloud_timestamps, and decoding fills `times` with per-point times.
PyObject* add_pointcloud(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"cloud", "timestamp_sec", "timestamp_nanosec", nullptr};
    PyObject* cloud = nullptr;
    PyObject* timestamp_sec = Py_None;
    PyObject* timestamp_nanosec = Py_None;
    parse(args, kwargs, "O|OO:add_pointcloud", names, &cloud, &timestamp_sec, &timestamp_nanosec);
    HandleState& state = usable_state(self);
    // Not const, because add_pointcloud takes the token itself.
    HandleAccess::Feeding feeding = state.access().feeding("add_pointcloud", kBorrowed);
    const CloudStamp stamp = convert_cloud_timestamps(timestamp_sec, timestamp_nanosec);
    PointTimes times;
    ostrel_core::PointCloudMessage message = decodable_cloud_input(cloud, stamp, state.lidar_vendor(), &times);
    // The stamp and point count are read before `message` is moved into the state.
    const double stamp_seconds = message.stamp();
    // Widened before multiplying, so that for example a 70000 x 70000 cloud gives 4.9e9 points
    // instead of wrapping in the fields' own type.
    const std::size_t points = std::size_t{message.width} * message.height;
    const std::uint64_t scan_id = state.add_pointcloud(feeding, std::move(message));
    // The point times are told under the scan id that add_pointcloud just returned.
    state.tell_point_times(scan_id, stamp_seconds, points, times);
    return checked(PyLong_FromUnsignedLongLong(scan_id));
  });
}

PyObject* add_pointcloud2_ros(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* const names[] = {"cloud", nullptr};
    PyObject* cloud = nullptr;
    parse(args, kwargs, "O:add_pointcloud2_ros", names, &cloud);
    HandleState& state = usable_state(self);
    HandleAccess::Feeding feeding = state.access().feeding("add_pointcloud2_ros", kBorrowed);
    ostrel_core::PointCloudMessage message = decodable_ros_cloud(cloud, state.lidar_vendor());
    // Unlike add_pointcloud, no per-point times are told here. The call returns the scan id as a
    // Python int.
    return checked(PyLong_FromUnsignedLongLong(state.add_pointcloud(feeding, std::move(message))));
  });
}

PyObject* try_recv(PyObject* self, PyObject*) {
  return call_boundary([&] {
    HandleState& state = usable_state(self);
    const HandleAccess::Feeding feeding = state.access().feeding("try_recv", kBorrowed);
    return state.try_recv();
  });
}

PyObject* recv(PyObject* self, PyObject*) {
  return call_boundary([&] {
    HandleState& state = usable_state(self);
    // recv takes no token of its own, so it can wait for a result while feeding calls go on. It is
    // only refused when called inside a feeding call.
    state.access().refuse_inside_feeding_call("recv", kBorrowed);
    // The call keeps a reference to the handle for as long as it waits, so the state stays.
    return state.recv();
  });
}

// Registered with METH_STATIC, so it works on the class as well as on an instance.
PyObject* version(PyObject*, PyObject*) {
  return call_boundary([] { return checked(PyUnicode_FromString(kVersion)); });
}

// Turns a function that takes keywords into PyCFunction. The detour through void(*)() avoids a
// direct cast between incompatible function types; METH_KEYWORDS tells the interpreter the real
// signature.
template <typename F>
PyCFunction method(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// The table must end with the all-null sentinel.
PyMethodDef handle_methods[] = {
    {"set_callback", method(set_callback), kArgs, kSetCallbackDoc},
    {"clear_callback", clear_callback, METH_NOARGS, kClearCallbackDoc},
    {"add_imu", method(add_imu), kArgs, kAddImuDoc},
    {"add_imu_ros", method(add_imu_ros), kArgs, kAddImuRosDoc},
    {"add_odom", method(add_odom), kArgs, kAddOdomDoc},
    {"add_odom_ros", method(add_odom_ros), kArgs, kAddOdomRosDoc},
    {"add_pointcloud", method(add_pointcloud), kArgs, kAddPointcloudDoc},
    {"add_pointcloud2_ros", method(add_pointcloud2_ros), kArgs, kAddPointcloud2RosDoc},
    {"try_recv", try_recv, METH_NOARGS, kTryRecvDoc},
    {"recv", recv, METH_NOARGS, kRecvDoc},
    {"version", version, METH_NOARGS | METH_STATIC, kVersionDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot handle_slots[] = {
    {Py_tp_doc, const_cast<char*>(kHandleDoc)},
    {Py_tp_new, reinterpret_cast<void*>(handle_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(handle_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(handle_clear)},
    {Py_tp_methods, handle_methods},
    {0, nullptr},
};

// Item size 0 because the object has a fixed size. The GC flag is needed for the traverse and
// clear slots above.
PyType_Spec handle_spec = {
    "ostrel.Handle",
    sizeof(HandleObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    handle_slots,
};

}  // namespace

// A Handle is recognised by its dealloc slot, so no reference to the type object has to be kept. A
// forked copy is not filtered out here.
HandleState* handle_state(PyObject* object) {
  if (PyType_GetSlot(Py_TYPE(object), Py_tp_dealloc) != reinterpret_cast<void*>(handle_dealloc)) return nullptr;
  return as_handle(object)->state.get();
}

// Ties the type to `module`, so the type can reach the module's state.
PyObject* create_handle_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &handle_spec, nullptr);
}

}  // namespace ostrel_py
