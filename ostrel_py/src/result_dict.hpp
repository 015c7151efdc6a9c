#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "frame_transforms.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_core/point_types.hpp"
#include "python.hpp"

// The Python dictionary of one odometry result, as recv, try_recv and the callback hand it
// out: pose and velocities in the configured base frame, covariances as stored, the points
// as an N×4 float64 array (x, y, z, intensity).
namespace ostrel_py {

// One result, read only.
struct OdometryView {
  std::int32_t stamp_sec = 0;
  std::uint32_t stamp_nanosec = 0;
  std::string_view frame_id;
  std::uint64_t scan_id = 0;
  ostrel_core::RigidPose pose;  // the lidar in the world frame
  std::span<const double, 36> pose_covariance;
  Vec3 linear_velocity{};
  Vec3 angular_velocity{};
  std::span<const double, 36> twist_covariance;
  std::span<const ostrel_core::PointXYZIT> points;
};

// Fills the empty dictionary `dict`; needs the interpreter lock. On failure throws
// PythonError with the keys inserted so far left in place (the caller drops the dict).
void odometry_to_dict(PyObject* dict, const OdometryView& result, const ostrel_core::LioConfig& config,
                      const Quaternion& lidar_to_imu);

}  // namespace ostrel_py
