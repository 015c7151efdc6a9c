#include "imu_odom_input.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "convert.hpp"
#include "py_ref.hpp"
#include "python_error.hpp"
#include "ros_message.hpp"

namespace ostrel_py {

namespace {

template <std::size_t N>
std::array<double, N> float_argument(const char* name, PyObject* value) {
  return convert_argument(name, [&] { return to_float_array<N>(value); });
}

double float_attribute(PyObject* object, const char* name) { return to_f64(attribute(object, name).get()); }

// x, y, z of a ROS vector.
std::array<double, 3> vector3(PyObject* object) {
  return {float_attribute(object, "x"), float_attribute(object, "y"), float_attribute(object, "z")};
}

std::vector<double> float_list_attribute(PyObject* object, const char* name) {
  return to_float_list(attribute(object, name).get());
}

template <std::size_t N>
std::array<double, N> exactly(const std::vector<double>& values, const char* message) {
  if (values.size() != N) raise(PyExc_ValueError, message);
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = values[i];
  return out;
}

}  // namespace

ImuArguments bind_imu_arguments(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* const names[] = {"timestamp_sec",
                                      "timestamp_nanosec",
                                      "orientation",
                                      "orientation_covariance",
                                      "angular_velocity",
                                      "angular_velocity_covariance",
                                      "linear_acceleration",
                                      "linear_acceleration_covariance",
                                      nullptr};
  ImuArguments a{};
  if (PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), &a.timestamp_sec,
                                  &a.timestamp_nanosec, &a.orientation, &a.orientation_covariance,
                                  &a.angular_velocity, &a.angular_velocity_covariance, &a.linear_acceleration,
                                  &a.linear_acceleration_covariance) == 0) {
    raise_current();
  }
  return a;
}

OdomArguments bind_odom_arguments(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* const names[] = {"timestamp_sec", "timestamp_nanosec", "twist_linear", "twist_angular",
                                      "twist_covariance", nullptr};
  OdomArguments a{};
  if (PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), &a.timestamp_sec,
                                  &a.timestamp_nanosec, &a.twist_linear, &a.twist_angular,
                                  &a.twist_covariance) == 0) {
    raise_current();
  }
  return a;
}

ostrel_core::ImuMessage imu_from_arguments(const ImuArguments& a) {
  ostrel_core::ImuMessage imu;
  imu.stamp_sec = convert_argument("timestamp_sec", [&] { return to_i32(a.timestamp_sec); });
  imu.stamp_nanosec =
      convert_argument("timestamp_nanosec", [&] { return to_nanoseconds(a.timestamp_nanosec, "timestamp_nanosec"); });
  imu.orientation = float_argument<4>("orientation", a.orientation);
  imu.orientation_covariance = float_argument<9>("orientation_covariance", a.orientation_covariance);
  imu.angular_velocity = float_argument<3>("angular_velocity", a.angular_velocity);
  imu.angular_velocity_covariance = float_argument<9>("angular_velocity_covariance", a.angular_velocity_covariance);
  imu.linear_acceleration = float_argument<3>("linear_acceleration", a.linear_acceleration);
  imu.linear_acceleration_covariance =
      float_argument<9>("linear_acceleration_covariance", a.linear_acceleration_covariance);
  return imu;
}

ostrel_core::ImuMessage imu_from_ros(PyObject* message) {
  ostrel_core::ImuMessage imu;
  // The frame id must be a str, but the sample carries none.
  const RosHeader header = read_header(message);
  imu.stamp_sec = header.stamp.sec;
  imu.stamp_nanosec = header.stamp.nanosec;

  const PyRef orientation = attribute(message, "orientation");
  imu.orientation = {float_attribute(orientation.get(), "w"), float_attribute(orientation.get(), "x"),
                     float_attribute(orientation.get(), "y"), float_attribute(orientation.get(), "z")};
  imu.angular_velocity = vector3(attribute(message, "angular_velocity").get());
  imu.linear_acceleration = vector3(attribute(message, "linear_acceleration").get());

  // All three are read before any length is judged.
  const std::vector<double> orientation_covariance = float_list_attribute(message, "orientation_covariance");
  const std::vector<double> angular_covariance = float_list_attribute(message, "angular_velocity_covariance");
  const std::vector<double> linear_covariance = float_list_attribute(message, "linear_acceleration_covariance");
  imu.orientation_covariance = exactly<9>(orientation_covariance, "orientation_covariance must have 9 elements");
  imu.angular_velocity_covariance =
      exactly<9>(angular_covariance, "angular_velocity_covariance must have 9 elements");
  imu.linear_acceleration_covariance =
      exactly<9>(linear_covariance, "linear_acceleration_covariance must have 9 elements");
  return imu;
}

ostrel_core::OdometryMessage odom_from_arguments(const OdomArguments& a) {
  ostrel_core::OdometryMessage odom;
  odom.stamp_sec = convert_argument("timestamp_sec", [&] { return to_i32(a.timestamp_sec); });
  odom.stamp_nanosec =
      convert_argument("timestamp_nanosec", [&] { return to_nanoseconds(a.timestamp_nanosec, "timestamp_nanosec"); });
  odom.linear_velocity = float_argument<3>("twist_linear", a.twist_linear);
  odom.angular_velocity = float_argument<3>("twist_angular", a.twist_angular);
  odom.twist_covariance = float_argument<36>("twist_covariance", a.twist_covariance);
  return odom;
}

ostrel_core::OdometryMessage odom_from_ros(PyObject* message) {
  ostrel_core::OdometryMessage odom;
  const RosHeader header = read_header(message);
  odom.stamp_sec = header.stamp.sec;
  odom.stamp_nanosec = header.stamp.nanosec;

  const PyRef twist_with_covariance = attribute(message, "twist");
  const PyRef twist = attribute(twist_with_covariance.get(), "twist");
  const PyRef linear = attribute(twist.get(), "linear");
  const PyRef angular = attribute(twist.get(), "angular");
  odom.linear_velocity = vector3(linear.get());
  odom.angular_velocity = vector3(angular.get());
  odom.twist_covariance =
      exactly<36>(float_list_attribute(twist_with_covariance.get(), "covariance"), "twist.covariance must have 36 elements");
  return odom;
}

}  // namespace ostrel_py
