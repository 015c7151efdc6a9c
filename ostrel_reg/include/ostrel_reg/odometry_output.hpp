#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel_core/parameters.hpp"
#include "ostrel_core/point_types.hpp"

namespace ostrel_reg {

// One odometry result of a registered scan.
struct OdometryOutput {
  // The scan's full-resolution points when it carried them, else its deskewed points; lidar
  // frame at the end of the scan.
  std::vector<ostrel_core::PointXYZIT> points;
  std::string frame_id;
  std::uint64_t scan_id = 0;
  // The stamp of the last IMU sample of the scan's span: the time the state refers to.
  std::int32_t timestamp_sec = 0;
  std::uint32_t timestamp_nanosec = 0;
  // The lidar's pose in the world frame (world ← lidar).
  ostrel_core::RigidPose pose;
  // Row-major 6×6 over position then rotation.
  std::array<double, 36> pose_covariance{};
  std::array<double, 3> linear_velocity{};   // world frame, m/s
  std::array<double, 3> angular_velocity{};  // the span's last IMU rate, rad/s
  // Row-major 6×6 over linear then angular velocity.
  std::array<double, 36> twist_covariance{};

  friend bool operator==(const OdometryOutput&, const OdometryOutput&) = default;
};

}  // namespace ostrel_reg
