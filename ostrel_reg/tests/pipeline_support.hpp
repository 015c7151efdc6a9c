#pragma once

#include <Eigen/Geometry>
#include <cmath>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_core/point_types.hpp"
#include "scripted_motion.hpp"
#include "test_support.hpp"

// The configuration and the script shared by the pipeline tests.
namespace ostrel_reg::testing {

// The lidar 1.5 m above the base; lidar and IMU share one frame.
inline ostrel_core::RigidPose scripted_base_to_lidar() {
  return rigid_pose(Eigen::Quaterniond::Identity(), {0.0, 0.0, 1.5});
}

inline ostrel_core::LioConfig scripted_config() {
  ostrel_core::LioConfig config;
  config.node.map_capacity = 1 << 16;
  config.node.map_resolution = 0.5;
  config.node.map_update_sensitivity = 10.0f;
  config.node.max_iter = 4;
  config.node.lidar_covariance = 0.001;
  config.node.base_to_lidar = scripted_base_to_lidar();
  // The script turns and slides sideways: no vehicle constraint may hold it back.
  config.estimator.kinematic_model = ostrel_core::kinematic::Full3D{};
  config.preprocessing.gravity = kGravity;
  config.preprocessing.ahrs_method = ostrel_core::MadgwickSetting::Disable;
  config.preprocessing.lidar_vendor = ostrel_core::LidarVendor::Ouster;
  config.preprocessing.initial_scan_accumulate = 3;
  // Below the room's sample spacing: the downsampling keeps every sample.
  config.preprocessing.downsample.voxel_size = 0.1f;
  config.preprocessing.downsample.bypass_output_downsample = true;
  return config;
}

// At rest at the lidar's configured place until the first regular scan, then moving.
inline constexpr long kFirstScanTick = 100 * 256;  // 100 s
inline constexpr int kInsertOnlyScans = 3;
inline double scan_header(int k) { return tick_time(kFirstScanTick + 25L * k); }

inline ScriptedMotion scripted_motion() {
  ScriptedMotion motion;
  motion.start = isometry(Eigen::Quaterniond::Identity(), {0.0, 0.0, 1.5});
  motion.motion_start = scan_header(kInsertOnlyScans);
  motion.acceleration = {0.6, 0.3, 0.0};
  motion.yaw_rate = 0.3;
  return motion;
}

// The IMU samples of the half second before the first scan: the initial window.
inline std::vector<ostrel_core::ImuMessage> initial_window(const ScriptedMotion& motion) {
  std::vector<ostrel_core::ImuMessage> batch;
  for (long tick = kFirstScanTick - 128; tick < kFirstScanTick; ++tick) batch.push_back(motion.imu(tick_time(tick)));
  return batch;
}

inline double angle_between(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return Eigen::AngleAxisd(a.transpose() * b).angle();
}

inline Eigen::Isometry3d isometry_of(const ostrel_core::RigidPose& pose) {
  const auto& q = pose.rotation;
  const auto& t = pose.translation;
  return isometry(Eigen::Quaterniond(q[3], q[0], q[1], q[2]), {t[0], t[1], t[2]});
}

// Distance of a world point to the nearest face of the scripted room.
inline double distance_to_room(const Eigen::Vector3d& p) {
  double best = INFINITY;
  for (int axis = 0; axis < 3; ++axis) {
    best = std::min({best, std::abs(p[axis] - kRoomMin[axis]), std::abs(p[axis] - kRoomMax[axis])});
  }
  return best;
}

inline bool is_symmetric_and_finite(const std::array<double, 36>& m) {
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) {
      const double a = m[static_cast<std::size_t>(r * 6 + c)];
      const double b = m[static_cast<std::size_t>(c * 6 + r)];
      if (!std::isfinite(a) || std::abs(a - b) > 1e-9 * (1.0 + std::abs(a))) return false;
    }
  }
  return true;
}

}  // namespace ostrel_reg::testing
