/*
 * Fills a Python dict with one odometry result. The stamp goes in as integers and as float
 * seconds, and the pose and velocities go in after to_base_frame turns them into the base frame.
 * The covariances become flat float lists and the points a NumPy array. Every insertion goes
 * through put, which throws PythonError as soon as a value could not be made or stored, so the
 * dict can be left partly filled.
 */
#include "result_dict.hpp"

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "numpy_api.hpp"
#include "ostrel_core/pool.hpp"
#include "py_ref.hpp"
#include "python_error.hpp"

namespace ostrel_py {

namespace {

// Taking the value as a PyRef lets a null from the constructor call be reported here, with the
// error that call set. The dict takes its own reference, and the PyRef drops this one.
void put(PyObject* dict, const char* key, PyRef value) {
  if (!value) raise_current();
  if (PyDict_SetItemString(dict, key, value.get()) != 0) raise_current();
}

PyRef float_list(std::span<const double> values) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) raise_current();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list;
}

constexpr std::size_t kPointsPerTask = 8192;

// N rows of x, y, z, intensity widened to f64, in an array that owns its buffer.
PyRef points_array(std::span<const ostrel_core::PointXYZIT> points) {
  npy_intp dims[2] = {static_cast<npy_intp>(points.size()), 4};
  PyObject* array = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
  if (array == nullptr) {
    // A ValueError from array creation (a shape NumPy refuses) is re-raised as RuntimeError with
    // its text. Any other error, such as MemoryError, passes unchanged.
    if (PyErr_ExceptionMatches(PyExc_ValueError) != 0) {
      const FetchedError shape_error = fetch_error();
      raise(PyExc_RuntimeError, fmt::format("Failed to create array: {}", error_text(shape_error)));
    }
    raise_current();
  }
  PyRef owned = PyRef::steal(array);
  // PyArray_SimpleNew gives a C-ordered buffer, so point i's row starts at out + 4*i. For example,
  // 10 points fill 40 doubles.
  double* const out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
  const auto widen = [&](std::size_t begin, std::size_t end) {
    double* row = out + 4 * begin;
    for (std::size_t i = begin; i < end; ++i, row += 4) {
      row[0] = points[i].x;
      row[1] = points[i].y;
      row[2] = points[i].z;
      row[3] = points[i].intensity;
    }
  };
  // A full-resolution scan is megabytes of fresh memory, written while the interpreter lock
  // is held: on the worker pool, whose workers touch no Python object (a list of one chunk
  // or less is written on this thread).
  ostrel_core::pool::for_each_chunk(points.size(), kPointsPerTask, widen);
  return owned;
}

}  // namespace

void odometry_to_dict(PyObject* dict, const OdometryView& result, const ostrel_core::LioConfig& config,
                      const Quaternion& lidar_to_imu) {
  put(dict, "timestamp_sec", PyRef::steal(PyLong_FromLong(result.stamp_sec)));
  put(dict, "timestamp_nanosec", PyRef::steal(PyLong_FromUnsignedLong(result.stamp_nanosec)));
  // The two stamp fields are joined into float seconds: sec 12 and nanosec 500000000 give 12.5.
  const double timestamp = static_cast<double>(result.stamp_nanosec) / 1e9 + static_cast<double>(result.stamp_sec);
  put(dict, "timestamp", PyRef::steal(PyFloat_FromDouble(timestamp)));

  const BaseFrameMotion motion = to_base_frame(result.pose, config.node.base_to_lidar, lidar_to_imu,
                                               result.linear_velocity, result.angular_velocity);

  // A configured base_frame_id replaces the result's own frame_id. Without one, the result's
  // frame_id is used.
  const std::string_view frame_id = config.node.base_frame_id ? std::string_view(*config.node.base_frame_id)
                                                              : result.frame_id;
  put(dict, "frame_id",
      PyRef::steal(PyUnicode_FromStringAndSize(frame_id.data(), static_cast<Py_ssize_t>(frame_id.size()))));
  put(dict, "position", float_list(motion.position));
  put(dict, "orientation", float_list(motion.orientation_wxyz));
  put(dict, "pose_covariance", float_list(result.pose_covariance));
  put(dict, "linear_velocity", float_list(motion.linear_velocity));
  put(dict, "angular_velocity", float_list(motion.angular_velocity));
  put(dict, "twist_covariance", float_list(result.twist_covariance));
  put(dict, "points", points_array(result.points));
  put(dict, "scan_id", PyRef::steal(PyLong_FromUnsignedLongLong(result.scan_id)));
}

}  // namespace ostrel_py
