/*
 * Turns IMU and wheel-odometry input from Python into core messages, either from plain arguments
 * or from ROS message objects. Plain arguments are bound by the interpreter's parser into borrowed
 * references and then converted field by field to fixed-length float arrays. ROS objects are read
 * attribute by attribute inside read_message, with a RosMessageForm describing the expected
 * message. Every failure names the argument, or the attribute path from the message root, and a
 * wrong length also says what the sequence holds. The header frame id is read but never stored.
 */
#include "imu_odom_input.hpp"

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "convert.hpp"
#include "py_ref.hpp"
#include "python_error.hpp"
#include "ros_message.hpp"

namespace ostrel_py {

namespace {

// What each sequence holds, for a refusal of its length.
constexpr std::string_view kQuaternion = "the orientation quaternion w, x, y, z";
// Appended to a length refusal so the caller learns what each element means, not only the expected
// count.
constexpr std::string_view kRate = "x, y, z in rad/s";
constexpr std::string_view kAcceleration = "x, y, z in m/s²";
constexpr std::string_view kVelocity = "x, y, z in m/s";
constexpr std::string_view kCovariance3 = "the 3x3 covariance as 9 values, row by row";
constexpr std::string_view kCovariance6 =
    "the 6x6 covariance as 36 values, row by row over linear x, y, z and angular x, y, z";

// The length is fixed by N. to_float_array refuses any other length, and convert_argument puts the
// argument's name on the error.
template <std::size_t N>
std::array<double, N> float_argument(const char* name, PyObject* value, std::string_view content) {
  return convert_argument(name, [&] {
    std::array<double, N> out{};
    to_float_array(value, out.data(), N, name, content);
    return out;
  });
}

// The attribute at `path` as a float, read from `object`, its owner; a TypeError names the path.
double float_attribute(PyObject* object, const char* path) {
  // `object` is already the owner, yet the full path from the message root is passed, so errors
  // name the field as the user knows it.
  return convert_field(path, [&] { return to_f64(attribute(object, path).get()); });
}

// x, y, z of the ROS vector at `path` ("angular_velocity", "twist.twist.linear"). The components'
// paths are built in a buffer on the stack: this runs for every IMU and odometry sample.
std::array<double, 3> vector3(PyObject* message_part, const char* path) {
  // The parent vector is fetched once and its three components are read from it.
  const PyRef vector = attribute(message_part, path);
  // 64 chars inline is room for the longest path used here, "twist.twist.linear.x" (20 chars plus
  // NUL), without a heap allocation.
  fmt::basic_memory_buffer<char, 64> component;
  const auto read = [&](char axis) {
    component.clear();
    fmt::format_to(std::back_inserter(component), "{}.{}", path, axis);
    // The buffer is not NUL-terminated by format_to, but float_attribute takes a C string.
    component.push_back('\0');
    return float_attribute(vector.get(), component.data());
  };
  // Elements of a braced list are evaluated left to right, so x, y and z are read, and fail, in
  // that order.
  return {read('x'), read('y'), read('z')};
}

// A covariance attribute of any length at `path`, named in a TypeError.
std::vector<double> float_list_attribute(PyObject* object, const char* path) {
  return convert_field(path, [&] { return to_float_list(attribute(object, path).get()); });
}

// The form given to read_message: the calling method, the ROS type, the fields read, and a pointer
// to add_imu for values not held in a message object.
constexpr RosMessageForm kImuMessage{
    "add_imu_ros", "sensor_msgs/msg/Imu",
    "header.stamp.sec, header.stamp.nanosec, header.frame_id, orientation (w, x, y, z), angular_velocity and "
    "linear_acceleration (x, y, z) and their three covariances",
    "Values at hand, in a dict or arrays, go to add_imu() as its arguments"};

constexpr RosMessageForm kOdometryMessage{
    "add_odom_ros", "nav_msgs/msg/Odometry",
    "header.stamp.sec, header.stamp.nanosec, header.frame_id, twist.twist.linear and twist.twist.angular (x, y, z) "
    "and twist.covariance",
    "Values at hand, in a dict or arrays, go to add_odom() as its arguments"};

// Turns a covariance list of any length into a fixed array. For example, 6 values for
// orientation_covariance raise "orientation_covariance must have 9 elements (got 6): the 3x3
// covariance as 9 values, row by row".
template <std::size_t N>
std::array<double, N> exactly(const std::vector<double>& values, std::string_view path, std::string_view content) {
  if (values.size() != N) {
    raise(PyExc_ValueError, fmt::format("{} must have {} elements (got {}): {}", path, N, values.size(), content));
  }
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = values[i];
  return out;
}

}  // namespace

// The names follow the field order of ImuArguments and must match the "O"s of `format` one for
// one. Without a "|" in the format, every argument is required.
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
  // Zero-initialised, so unset pointers are null. The parser fills in borrowed references, valid
  // only for the duration of the call.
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
  // argument_name puts the parameter's name on a conversion error.
  imu.stamp_sec = to_stamp_seconds(a.timestamp_sec, argument_name("timestamp_sec"));
  imu.stamp_nanosec = to_nanoseconds(a.timestamp_nanosec, argument_name("timestamp_nanosec"));
  // The quaternion is taken in w, x, y, z order, as kQuaternion tells the caller.
  imu.orientation = float_argument<4>("orientation", a.orientation, kQuaternion);
  imu.orientation_covariance = float_argument<9>("orientation_covariance", a.orientation_covariance, kCovariance3);
  imu.angular_velocity = float_argument<3>("angular_velocity", a.angular_velocity, kRate);
  imu.angular_velocity_covariance =
      float_argument<9>("angular_velocity_covariance", a.angular_velocity_covariance, kCovariance3);
  imu.linear_acceleration = float_argument<3>("linear_acceleration", a.linear_acceleration, kAcceleration);
  imu.linear_acceleration_covariance =
      float_argument<9>("linear_acceleration_covariance", a.linear_acceleration_covariance, kCovariance3);
  return imu;
}

ostrel_core::ImuMessage imu_from_ros(PyObject* message) {
  return read_message(message, kImuMessage, [&] {
    ostrel_core::ImuMessage imu;
    // The frame id must be a str, but the sample carries none.
    const RosHeader header = read_header(message);
    // The header's stamp is taken as read_header gives it, without the conversions that add_imu
    // applies to its timestamp arguments.
    imu.stamp_sec = header.stamp.sec;
    imu.stamp_nanosec = header.stamp.nanosec;

    // The four components are read one by one, with w first, to match the order of the
    // plain-argument form.
    const PyRef orientation = attribute(message, "orientation");
    imu.orientation = {float_attribute(orientation.get(), "orientation.w"),
                       float_attribute(orientation.get(), "orientation.x"),
                       float_attribute(orientation.get(), "orientation.y"),
                       float_attribute(orientation.get(), "orientation.z")};
    imu.angular_velocity = vector3(message, "angular_velocity");
    imu.linear_acceleration = vector3(message, "linear_acceleration");

    // All three are read before any length is judged.
    const std::vector<double> orientation_covariance = float_list_attribute(message, "orientation_covariance");
    const std::vector<double> angular_covariance = float_list_attribute(message, "angular_velocity_covariance");
    const std::vector<double> linear_covariance = float_list_attribute(message, "linear_acceleration_covariance");
    // Lengths are judged in the same order the lists were read, so the first wrong one named is
    // the orientation covariance.
    imu.orientation_covariance = exactly<9>(orientation_covariance, "orientation_covariance", kCovariance3);
    imu.angular_velocity_covariance = exactly<9>(angular_covariance, "angular_velocity_covariance", kCovariance3);
    imu.linear_acceleration_covariance =
        exactly<9>(linear_covariance, "linear_acceleration_covariance", kCovariance3);
    return imu;
  });
}

ostrel_core::OdometryMessage odom_from_arguments(const OdomArguments& a) {
  ostrel_core::OdometryMessage odom;
  odom.stamp_sec = to_stamp_seconds(a.timestamp_sec, argument_name("timestamp_sec"));
  odom.stamp_nanosec = to_nanoseconds(a.timestamp_nanosec, argument_name("timestamp_nanosec"));
  odom.linear_velocity = float_argument<3>("twist_linear", a.twist_linear, kVelocity);
  odom.angular_velocity = float_argument<3>("twist_angular", a.twist_angular, kRate);
  // Unlike the IMU's 3x3 covariances, the odometry covariance is 6x6, so 36 values are required.
  odom.twist_covariance = float_argument<36>("twist_covariance", a.twist_covariance, kCovariance6);
  return odom;
}

ostrel_core::OdometryMessage odom_from_ros(PyObject* message) {
  return read_message(message, kOdometryMessage, [&] {
    ostrel_core::OdometryMessage odom;
    const RosHeader header = read_header(message);
    odom.stamp_sec = header.stamp.sec;
    odom.stamp_nanosec = header.stamp.nanosec;

    // The twist-with-covariance is read once and serves for both the inner twist and its
    // covariance.
    const PyRef twist_with_covariance = attribute(message, "twist");
    // The inner twist holds both the linear and the angular vector.
    const PyRef twist = attribute(twist_with_covariance.get(), "twist.twist");
    odom.linear_velocity = vector3(twist.get(), "twist.twist.linear");
    odom.angular_velocity = vector3(twist.get(), "twist.twist.angular");
    const std::vector<double> covariance = float_list_attribute(twist_with_covariance.get(), "twist.covariance");
    // The covariance is judged only after both velocity vectors have been read, so a missing
    // vector is reported before a wrong length.
    odom.twist_covariance = exactly<36>(covariance, "twist.covariance", kCovariance6);
    return odom;
  });
}

}  // namespace ostrel_py
