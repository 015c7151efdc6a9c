#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "py_ref.hpp"
#include "python.hpp"
#include "python_error.hpp"

// Reading ROS message objects (as rclpy or mcap readers produce them) through their
// attributes only. A missing attribute raises AttributeError, which says what the method that
// reads the message takes and which attribute the object given lacks.
namespace ostrel_py {

// Thrown, with the host's AttributeError set, for an attribute that a message lacks.
class MissingAttribute : public PythonError {
 public:
  explicit MissingAttribute(std::string path) : path_(std::move(path)) {}
  // Where the attribute lies in the message: "header.frame_id".
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The attribute that lies at `path` in a message, read from `object`, its owner: the last part
// of the path names it ("header.stamp" reads `stamp` of the header). Throws MissingAttribute
// when the object has no such attribute.
PyRef attribute(PyObject* object, const char* path);

struct RosStamp {
  std::int32_t sec = 0;
  std::uint32_t nanosec = 0;
};

struct RosHeader {
  RosStamp stamp;
  std::string frame_id;
};

// `header`, its `stamp` (`sec`, i32, and `nanosec`, 0 … 999,999,999) and its `frame_id` (a str);
// refusals name them header.stamp.sec, header.stamp.nanosec and header.frame_id.
RosHeader read_header(PyObject* message);

// What a method that reads a ROS message takes, for the refusal of an object that lacks an
// attribute.
struct RosMessageForm {
  std::string_view method;      // "add_imu_ros"
  std::string_view type;        // "sensor_msgs/msg/Imu"
  std::string_view attributes;  // the attributes it reads
  std::string_view elsewhere;   // where values that are no such message go instead
};

// AttributeError: what `form` takes, and what the object given lacks.
[[noreturn]] void raise_missing_attribute(PyObject* message, const RosMessageForm& form,
                                          const MissingAttribute& missing);

// Runs `read`, which reads `message`, telling a missing attribute as `form` takes it.
template <typename Read>
auto read_message(PyObject* message, const RosMessageForm& form, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const MissingAttribute& missing) {
    raise_missing_attribute(message, form, missing);
  }
}

}  // namespace ostrel_py
