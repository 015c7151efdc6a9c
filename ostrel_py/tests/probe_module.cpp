// A test-only extension module, `ostrel_probe`: it exposes the conversions of the `ostrel`
// module on their own, so that tests can see the records they build (which the front end
// consumes out of Python's sight), and builds result dictionaries from hand-made results. It
// also carries a `Handle` of its own, the module's, together with a switch that makes the
// compute device refuse buffers: the way to see a handle whose processing thread fails.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cloud_input.hpp"
#include "configuration.hpp"
#include "convert.hpp"
#include "frame_transforms.hpp"
#include "handle.hpp"
#include "handle_type.hpp"
#include "interpreter_gate.hpp"
#include "imu_odom_input.hpp"
#include "numpy_api.hpp"
#include "ostrel_metal/device_faults.hpp"
#include "ostrel_metal/map_share.hpp"
#include "py_ref.hpp"
#include "python_error.hpp"
#include "result_dict.hpp"
#include "tovara/point_filter.hpp"

namespace ostrel_py {
namespace {

// Builds a tuple of `count` Python floats from `values`, which must hold that many doubles.
// PyTuple_SetItem steals the item's reference, so each float is released into the tuple rather
// than kept by a PyRef.
PyRef float_tuple(const double* values, std::size_t count) {
  PyRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(count)));
  for (std::size_t i = 0; i < count; ++i) {
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), checked(PyFloat_FromDouble(values[i])).release());
  }
  return tuple;
}

// PyDict_SetItemString does not steal, so `value` keeps its own reference. A null `value` means
// the Python call that built it failed with an error set, so a failed build and a failed insert
// both end in raise_current.
void set(PyObject* dict, const char* key, PyRef value) {
  if (!value || PyDict_SetItemString(dict, key, value.get()) != 0) raise_current();
}

// Mirrors every field of a converted cloud record. Each field descriptor becomes a (name, offset,
// datatype, count) tuple in the "fields" list, byte order and density become booleans, and the
// point data is copied into a bytes object.
PyRef cloud_dict(const ostrel_core::PointCloudMessage& m) {
  PyRef dict = checked(PyDict_New());
  set(dict.get(), "seq", PyRef::steal(PyLong_FromUnsignedLong(m.seq)));
  set(dict.get(), "stamp_sec", PyRef::steal(PyLong_FromLong(m.stamp_sec)));
  set(dict.get(), "stamp_nanosec", PyRef::steal(PyLong_FromUnsignedLong(m.stamp_nanosec)));
  set(dict.get(), "frame_id", PyRef::steal(PyUnicode_FromStringAndSize(m.frame_id.data(), m.frame_id.size())));
  set(dict.get(), "width", PyRef::steal(PyLong_FromUnsignedLong(m.width)));
  set(dict.get(), "height", PyRef::steal(PyLong_FromUnsignedLong(m.height)));
  PyRef fields = checked(PyList_New(0));
  for (const auto& f : m.fields) {
    // "s#" passes the name with an explicit length, so it needs no terminator; offset and count go
    // as unsigned long ("k") and the datatype as int ("i").
    PyRef entry = checked(Py_BuildValue("(s#kik)", f.name.data(), static_cast<Py_ssize_t>(f.name.size()),
                                        static_cast<unsigned long>(f.offset), static_cast<int>(f.datatype),
                                        static_cast<unsigned long>(f.count)));
    if (PyList_Append(fields.get(), entry.get()) != 0) raise_current();
  }
  set(dict.get(), "fields", std::move(fields));
  set(dict.get(), "big_endian", PyRef::borrow(m.byte_order == ostrel_core::ByteOrder::Big ? Py_True : Py_False));
  set(dict.get(), "point_step", PyRef::steal(PyLong_FromUnsignedLong(m.point_step)));
  set(dict.get(), "row_step", PyRef::steal(PyLong_FromUnsignedLong(m.row_step)));
  set(dict.get(), "data", PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.data.data()),
                                                                 static_cast<Py_ssize_t>(m.data.size()))));
  set(dict.get(), "dense", PyRef::borrow(m.density == ostrel_core::Density::Dense ? Py_True : Py_False));
  return dict;
}

// Orientation is a 4-tuple, velocities and accelerations are 3-tuples, and each covariance is a
// flat 9-tuple.
PyRef imu_dict(const ostrel_core::ImuMessage& m) {
  PyRef dict = checked(PyDict_New());
  set(dict.get(), "frame_id", PyRef::steal(PyUnicode_FromStringAndSize(m.frame_id.data(), m.frame_id.size())));
  set(dict.get(), "orientation", float_tuple(m.orientation.data(), 4));
  set(dict.get(), "orientation_covariance", float_tuple(m.orientation_covariance.data(), 9));
  set(dict.get(), "angular_velocity", float_tuple(m.angular_velocity.data(), 3));
  set(dict.get(), "angular_velocity_covariance", float_tuple(m.angular_velocity_covariance.data(), 9));
  set(dict.get(), "linear_acceleration", float_tuple(m.linear_acceleration.data(), 3));
  set(dict.get(), "linear_acceleration_covariance", float_tuple(m.linear_acceleration_covariance.data(), 9));
  set(dict.get(), "stamp_sec", PyRef::steal(PyLong_FromLong(m.stamp_sec)));
  set(dict.get(), "stamp_nanosec", PyRef::steal(PyLong_FromUnsignedLong(m.stamp_nanosec)));
  return dict;
}

// Only the twist part and the stamp are exposed: the twist covariance as 36 floats and each
// velocity as 3.
PyRef odom_dict(const ostrel_core::OdometryMessage& m) {
  PyRef dict = checked(PyDict_New());
  set(dict.get(), "twist_covariance", float_tuple(m.twist_covariance.data(), 36));
  set(dict.get(), "linear_velocity", float_tuple(m.linear_velocity.data(), 3));
  set(dict.get(), "angular_velocity", float_tuple(m.angular_velocity.data(), 3));
  set(dict.get(), "stamp_sec", PyRef::steal(PyLong_FromLong(m.stamp_sec)));
  set(dict.get(), "stamp_nanosec", PyRef::steal(PyLong_FromUnsignedLong(m.stamp_nanosec)));
  return dict;
}

// `cloud` is required; both stamps default to None and are turned into one CloudStamp before the
// cloud is converted with it.
PyObject* cloud_message(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] {
    static const char* names[] = {"cloud", "timestamp_sec", "timestamp_nanosec", nullptr};
    PyObject* cloud = nullptr;
    PyObject* sec = Py_None;
    PyObject* nanosec = Py_None;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:cloud_message", const_cast<char**>(names), &cloud, &sec,
                                    &nanosec) == 0) {
      raise_current();
    }
    const CloudStamp stamp = convert_cloud_timestamps(sec, nanosec);
    return cloud_dict(convert_cloud_input(cloud, stamp));
  });
}

// METH_O: the single argument is the ROS-style cloud object itself.
PyObject* ros_cloud_message(PyObject*, PyObject* cloud) {
  return call_boundary([&] { return cloud_dict(convert_ros_cloud(cloud)); });
}

// Binds eight required arguments, positional or by keyword, and converts them into an IMU record
// before building its dictionary.
PyObject* imu_message(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_boundary(
      [&] { return imu_dict(imu_from_arguments(bind_imu_arguments(args, kwargs, "OOOOOOOO:imu_message"))); });
}

PyObject* imu_ros_message(PyObject*, PyObject* imu) {
  return call_boundary([&] { return imu_dict(imu_from_ros(imu)); });
}

// Same path as imu_message, with five required arguments making an odometry record.
PyObject* odom_message(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_boundary(
      [&] { return odom_dict(odom_from_arguments(bind_odom_arguments(args, kwargs, "OOOOO:odom_message"))); });
}

PyObject* odom_ros_message(PyObject*, PyObject* odom) {
  return call_boundary([&] { return odom_dict(odom_from_ros(odom)); });
}

// PyDict_GetItemString returns a borrowed reference and sets no exception when the key is absent,
// so a missing key is reported here as a KeyError naming it.
PyRef item(PyObject* dict, const char* key) {
  PyObject* value = PyDict_GetItemString(dict, key);
  if (value == nullptr) raise(PyExc_KeyError, key);
  return PyRef::borrow(value);
}

// odometry_dict(result, config_path=None): `result` is a dict with the fields of one result
// (stamp_sec, stamp_nanosec, frame_id, scan_id, rotation as x, y, z, w, position,
// pose_covariance, linear_velocity, angular_velocity, twist_covariance, points as rows of
// x, y, z, intensity, timestamp).
PyObject* odometry_dict(PyObject*, PyObject* args, PyObject* kwargs) {
  // "O!" with PyDict_Type makes parsing fail with a TypeError unless `result` is a dict. A None
  // `config_path` leaves `path` empty for load_configuration.
  return call_boundary([&] {
    static const char* names[] = {"result", "config_path", nullptr};
    PyObject* result = nullptr;
    PyObject* config_path = Py_None;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "O!|O:odometry_dict", const_cast<char**>(names), &PyDict_Type,
                                    &result, &config_path) == 0) {
      raise_current();
    }
    std::optional<std::string> path;
    if (config_path != Py_None) path = to_string(config_path);
    const ostrel_core::LioConfig config = load_configuration(path);

    const std::string frame_id = to_string(item(result, "frame_id").get());
    const auto rotation = to_float_array<4>(item(result, "rotation").get());
    const auto position = to_float_array<3>(item(result, "position").get());
    const auto pose_covariance = to_float_array<36>(item(result, "pose_covariance").get());
    const auto twist_covariance = to_float_array<36>(item(result, "twist_covariance").get());
    const PyRef rows = item(result, "points");
    std::vector<ostrel_core::PointXYZIT> points;
    // Each row must give five numbers (x, y, z, intensity, timestamp), narrowed to float in that
    // order.
    for (Py_ssize_t i = 0; i < PySequence_Size(rows.get()); ++i) {
      const PyRef row = checked(PySequence_GetItem(rows.get(), i));
      const auto v = to_float_array<5>(row.get());
      points.push_back({static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]),
                        static_cast<float>(v[3]), static_cast<float>(v[4])});
    }

    // PyLong_AsUnsignedLongLong signals failure by setting an error, not by a value that can be
    // told apart, so the error check is what rejects a negative or non-integer scan_id.
    const auto scan_id = PyLong_AsUnsignedLongLong(item(result, "scan_id").get());
    if (PyErr_Occurred() != nullptr) raise_current();
    // Designated initialisers must follow OdometryView's member order, so any new field has to be
    // placed at its declared position.
    const OdometryView view{
        .stamp_sec = to_i32(item(result, "stamp_sec").get()),
        .stamp_nanosec = to_u32(item(result, "stamp_nanosec").get()),
        .frame_id = frame_id,
        .scan_id = scan_id,
        .pose = {.rotation = rotation, .translation = position},
        .pose_covariance = pose_covariance,
        .linear_velocity = to_float_array<3>(item(result, "linear_velocity").get()),
        .angular_velocity = to_float_array<3>(item(result, "angular_velocity").get()),
        .twist_covariance = twist_covariance,
        .points = points,
    };

    PyRef dict = checked(PyDict_New());
    // The quaternion is derived from the same configuration passed beside it, so the dictionary
    // uses one consistent lidar-to-IMU rotation.
    odometry_to_dict(dict.get(), view, config, lidar_to_imu_quaternion(config));
    return dict;
  });
}

// configuration(config_path=None): the values a loaded configuration holds for the keys whose
// limits the tests probe, as the handle would use them.
PyObject* configuration(PyObject*, PyObject* args, PyObject* kwargs) {
  // Reports the values as load_configuration resolves them, so a missing or default path shows the
  // defaults the handle would use.
  return call_boundary([&] {
    static const char* names[] = {"config_path", nullptr};
    PyObject* config_path = Py_None;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "|O:configuration", const_cast<char**>(names), &config_path) == 0) {
      raise_current();
    }
    std::optional<std::string> path;
    if (config_path != Py_None) path = to_string(config_path);
    const ostrel_core::LioConfig config = load_configuration(path);
    const Quaternion q_t = lidar_to_imu_quaternion(config);
    // Reordered to x, y, z, w, the same order odometry_dict expects for "rotation".
    const std::array<double, 4> lidar_to_imu{q_t.x, q_t.y, q_t.z, q_t.w};
    const Eigen::Matrix3d& wheel = config.preprocessing.wheel_to_imu_rotation;
    // Flattened row by row: entry (r, c) lands at tuple index 3*r + c, e.g. (1, 2) at 5.
    const std::array<double, 9> wheel_rows{wheel(0, 0), wheel(0, 1), wheel(0, 2), wheel(1, 0), wheel(1, 1),
                                           wheel(1, 2), wheel(2, 0), wheel(2, 1), wheel(2, 2)};
    PyRef dict = checked(PyDict_New());
    set(dict.get(), "num_threads", PyRef::steal(PyLong_FromSize_t(config.node.num_threads)));
    set(dict.get(), "max_iter", PyRef::steal(PyLong_FromSize_t(config.node.max_iter)));
    set(dict.get(), "initial_imu_window", PyRef::steal(PyFloat_FromDouble(config.node.initial_imu_window)));
    set(dict.get(), "lidar_to_imu_quaternion", float_tuple(lidar_to_imu.data(), lidar_to_imu.size()));
    set(dict.get(), "wheel_to_imu_rotation", float_tuple(wheel_rows.data(), wheel_rows.size()));
    return dict;
  });
}

// crop_keeps(points, config_path=None): for each (x, y, z), whether the crop tests of the
// configuration's point filter keep it.
PyObject* crop_keeps(PyObject*, PyObject* args, PyObject* kwargs) {
  // The result list runs parallel to `points`: one boolean per input triple, in the same order.
  return call_boundary([&] {
    static const char* names[] = {"points", "config_path", nullptr};
    PyObject* points = nullptr;
    PyObject* config_path = Py_None;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:crop_keeps", const_cast<char**>(names), &points,
                                    &config_path) == 0) {
      raise_current();
    }
    std::optional<std::string> path;
    if (config_path != Py_None) path = to_string(config_path);
    const ostrel_core::LioConfig config = load_configuration(path);
    PyRef keeps = checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < PySequence_Size(points); ++i) {
      const auto xyz = to_float_array<3>(checked(PySequence_GetItem(points, i)).get());
      // Only x, y and z reach the crop tests here, so intensity and timestamp are set to zero.
      const ostrel_core::PointXYZIT point{static_cast<float>(xyz[0]), static_cast<float>(xyz[1]),
                                          static_cast<float>(xyz[2]), 0.0f, 0.0f};
      const bool kept = tovara::point_passes_crop_tests(config.preprocessing.filter, point);
      if (PyList_Append(keeps.get(), kept ? Py_True : Py_False) != 0) raise_current();
    }
    return keeps;
  });
}

// The device's refusal of new buffers, while switched on (one at a time).
std::optional<ostrel_metal::compute::ScopedDeviceFault>& buffer_refusal() {
  // A function-local static, so the one refusal persists between Python calls until refuse_buffers
  // switches it off.
  static std::optional<ostrel_metal::compute::ScopedDeviceFault> refusal;
  return refusal;
}

// refuse_buffers(on): from now on the compute device refuses (True) or grants (False) every new
// buffer.
// map_holders(): how many pipelines of the process hold the voxel map now.
PyObject* map_holders(PyObject*, PyObject*) {
  // Reads the count at call time, so it reflects pipelines that have since released the map.
  return call_boundary([&] { return PyRef::steal(PyLong_FromSize_t(ostrel_metal::MapShare::holders())); });
}

// intake(handle): (places, held, waits) of a probe Handle's intake: how many clouds it holds
// for the caller at most, how many now, and how many feeds have had to wait for a place.
PyObject* intake(PyObject*, PyObject* handle) {
  // handle_state yields null for anything that is not a running probe Handle, which is reported as
  // a TypeError. The tuple is built with "(nnK)": two Py_ssize_t counts and an unsigned long long.
  return call_boundary([&] {
    const HandleState* state = handle_state(handle);
    if (state == nullptr) raise(PyExc_TypeError, "intake() takes a running ostrel_probe.Handle");
    return checked(Py_BuildValue("(nnK)", static_cast<Py_ssize_t>(state->intake().places()),
                                 static_cast<Py_ssize_t>(state->intake().held()),
                                 static_cast<unsigned long long>(state->intake_waits())));
  });
}

// Any earlier fault object is destroyed before a new one is made, so at most one exists; a false
// `on` just leaves none.
PyObject* refuse_buffers(PyObject*, PyObject* on) {
  return call_boundary([&] {
    buffer_refusal().reset();
    if (to_bool(on)) buffer_refusal().emplace(ostrel_metal::compute::DeviceFault::NoBuffer);
    return PyRef::borrow(Py_None);
  });
}

// Functions taking keywords have three parameters, so they are cast through a plain function
// pointer to PyCFunction. METH_VARARGS | METH_KEYWORDS makes Python call them with (self, args,
// kwargs). The all-null row ends the table.
PyMethodDef probe_methods[] = {
    {"refuse_buffers", refuse_buffers, METH_O, nullptr},
    {"map_holders", map_holders, METH_NOARGS, nullptr},
    {"intake", intake, METH_O, nullptr},
    {"cloud_message", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cloud_message)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"ros_cloud_message", ros_cloud_message, METH_O, nullptr},
    {"imu_message", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(imu_message)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"imu_ros_message", imu_ros_message, METH_O, nullptr},
    {"odom_message", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(odom_message)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"odom_ros_message", odom_ros_message, METH_O, nullptr},
    {"odometry_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(odometry_dict)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"configuration", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(configuration)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"crop_keeps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(crop_keeps)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 declares that the module keeps its state in globals, as the static buffer refusal
// here does, rather than in per-module memory.
PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "ostrel_probe", nullptr, -1, probe_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace ostrel_py

// NumPy's C API is imported before anything else, since the conversions may use arrays. The Handle
// type is created and added with PyModule_AddObjectRef, which does not steal, so `handle` keeps
// its own reference. The exit hook is installed last, and release hands the module's reference to
// the importer.
PyMODINIT_FUNC PyInit_ostrel_probe() {
  using ostrel_py::PyRef;
  if (!ostrel_py::import_numpy()) return nullptr;
  PyRef module = PyRef::steal(PyModule_Create(&ostrel_py::probe_module));
  if (!module) return nullptr;
  const PyRef handle = PyRef::steal(ostrel_py::create_handle_type(module.get()));
  if (!handle || PyModule_AddObjectRef(module.get(), "Handle", handle.get()) < 0) return nullptr;
  if (!ostrel_py::interpreter::install_exit_hook()) return nullptr;
  return module.release();
}
