#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "point_times_before_stamp.hpp"
#include "python.hpp"

// Clouds from Python: PointCloud2 dictionaries, float32 arrays, lists of points and ROS
// PointCloud2 objects, each turned into one PointCloudMessage. Conversion failures throw
// PythonError before anything reaches the front end.
namespace ostrel_py {

// The optional header stamp of array and list input; absent when not given (or None).
struct CloudStamp {
  std::optional<std::int32_t> sec;
  std::optional<std::uint32_t> nanosec;
};

// Converts the `timestamp_sec` / `timestamp_nanosec` arguments (null or None: not given). A
// TypeError names the argument.
CloudStamp convert_cloud_timestamps(PyObject* timestamp_sec, PyObject* timestamp_nanosec);

// A dict (PointCloud2 shape; its header.stamp is its stamp, and a `stamp` given with it is
// refused), a two-dimensional float32 array or a list of rows of 4 or 5 values (x, y, z,
// [intensity,] t). Rows of 3 values carry no point
// times and an empty array no points: both are refused, as such a cloud could never give a
// result. `times`, when given, receives the point times t of an array or a list as given.
ostrel_core::PointCloudMessage convert_cloud_input(PyObject* cloud, const CloudStamp& stamp,
                                                   PointTimes* times = nullptr);

// A ROS sensor_msgs/msg/PointCloud2 object, read through its attributes.
ostrel_core::PointCloudMessage convert_ros_cloud(PyObject* cloud);

// convert_cloud_input and convert_ros_cloud for a handle whose front end decodes clouds as
// `vendor` points: a cloud the front end could not decode (a field missing, data shorter
// than declared, a size that overflows) is refused here with ValueError, before it is queued
// or numbered. The check looks at the field list and the sizes only, never at a point.
ostrel_core::PointCloudMessage decodable_cloud_input(PyObject* cloud, const CloudStamp& stamp,
                                                     ostrel_core::LidarVendor vendor, PointTimes* times = nullptr);
ostrel_core::PointCloudMessage decodable_ros_cloud(PyObject* cloud, ostrel_core::LidarVendor vendor);

// Everything a PointCloud2 carries, as read from the caller's object.
struct PointCloud2Parts {
  std::int32_t stamp_sec = 0;
  std::uint32_t stamp_nanosec = 0;
  std::string frame_id;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  bool is_bigendian = false;
  std::uint32_t point_step = 0;
  std::uint32_t row_step = 0;
  bool is_dense = true;
  std::vector<ostrel_core::PointCloud2Field> fields;
  std::vector<std::uint8_t> data;
};

// The message as the caller described it; nothing is checked against the data's length.
ostrel_core::PointCloudMessage build_pointcloud2_record(PointCloud2Parts parts);

}  // namespace ostrel_py
