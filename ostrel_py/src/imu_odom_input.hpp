#pragma once

#include "ostrel_core/messages.hpp"
#include "python.hpp"

// IMU and wheel-odometry samples from Python: plain arguments or ROS message objects, each
// turned into one ImuMessage or OdometryMessage (frame id always empty). Conversion failures
// throw PythonError.
namespace ostrel_py {

// The arguments of `add_imu`, bound by the host's parser, in parameter order.
struct ImuArguments {
  PyObject* timestamp_sec;
  PyObject* timestamp_nanosec;
  PyObject* orientation;  // w, x, y, z
  PyObject* orientation_covariance;
  PyObject* angular_velocity;
  PyObject* angular_velocity_covariance;
  PyObject* linear_acceleration;
  PyObject* linear_acceleration_covariance;
};

// The arguments of `add_odom`, in parameter order.
struct OdomArguments {
  PyObject* timestamp_sec;
  PyObject* timestamp_nanosec;
  PyObject* twist_linear;
  PyObject* twist_angular;
  PyObject* twist_covariance;
};

// Binds the positional and keyword arguments of an IMU call; `format` is the host parser's
// "OOOOOOOO:<function name>". Throws PythonError with the host's message on a mismatch.
ImuArguments bind_imu_arguments(PyObject* args, PyObject* kwargs, const char* format);
// As above for an odometry call ("OOOOO:<function name>").
OdomArguments bind_odom_arguments(PyObject* args, PyObject* kwargs, const char* format);

ostrel_core::ImuMessage imu_from_arguments(const ImuArguments& arguments);
// A ROS sensor_msgs/msg/Imu object.
ostrel_core::ImuMessage imu_from_ros(PyObject* imu);

ostrel_core::OdometryMessage odom_from_arguments(const OdomArguments& arguments);
// A ROS nav_msgs/msg/Odometry object; only its header stamp and twist are read.
ostrel_core::OdometryMessage odom_from_ros(PyObject* odom);

}  // namespace ostrel_py
