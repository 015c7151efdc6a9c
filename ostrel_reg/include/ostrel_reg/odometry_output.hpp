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
  // The end of the scan's span: the time the state refers to.
  std::int32_t timestamp_sec = 0;
  std::uint32_t timestamp_nanosec = 0;
  // The lidar's pose in the world frame (world ← lidar).
  ostrel_core::RigidPose pose;
  // Row-major 6×6 of the IMU pose's error: position then rotation, both in the world frame.
  std::array<double, 36> pose_covariance{};
  // The velocity of the base origin (output.base_link), world frame, m/s.
  std::array<double, 3> linear_velocity{};
  std::array<double, 3> angular_velocity{};  // the span's last IMU rate, rad/s
  // Row-major 6×6: the IMU velocity's error in IMU axes, then the angular rate's (the configured
  // gyroscope noise and bias covariances); the blocks between them are zero.
  std::array<double, 36> twist_covariance{};

  friend bool operator==(const OdometryOutput&, const OdometryOutput&) = default;
};

}  // namespace ostrel_reg
