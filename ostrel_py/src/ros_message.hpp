#pragma once

#include <cstdint>
#include <string>

#include "py_ref.hpp"
#include "python.hpp"

// Reading ROS message objects (as rclpy or mcap readers produce them) through their
// attributes only. A missing attribute raises the host's AttributeError.
namespace ostrel_py {

PyRef attribute(PyObject* object, const char* name);

struct RosStamp {
  std::int32_t sec = 0;
  std::uint32_t nanosec = 0;
};

struct RosHeader {
  RosStamp stamp;
  std::string frame_id;
};

// `sec` (i32) and `nanosec` (0 … 999,999,999) of a time object; refusals name them
// header.stamp.sec and header.stamp.nanosec.
RosStamp read_stamp(PyObject* stamp);

// `header`, its `stamp` and its `frame_id` (a str).
RosHeader read_header(PyObject* message);

}  // namespace ostrel_py
