#pragma once

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ostrel_core/messages.hpp"
#include "ostrel_core/point_types.hpp"
#include "scripted_room.hpp"

// A sensor (lidar and IMU in one frame) that rests, then from `motion_start` on accelerates
// uniformly in the world and turns at a constant rate about the world's vertical, with the
// exact IMU readings and lidar scans of that motion in the scripted room.
namespace ostrel_reg::testing {

inline constexpr double kGravity = 9.81;

struct ScriptedMotion {
  Eigen::Isometry3d start = Eigen::Isometry3d::Identity();  // world ← sensor while at rest
  double motion_start = 0.0;                                // seconds
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();   // world frame, m/s²
  double yaw_rate = 0.0;                                    // rad/s about world z

  double moving_for(double t) const { return std::max(0.0, t - motion_start); }

  Eigen::Isometry3d pose(double t) const {
    const double tau = moving_for(t);
    Eigen::Isometry3d pose = start;
    pose.linear() = Eigen::AngleAxisd(yaw_rate * tau, Eigen::Vector3d::UnitZ()).toRotationMatrix() * start.linear();
    pose.translation() += 0.5 * acceleration * tau * tau;
    return pose;
  }

  Eigen::Vector3d velocity(double t) const { return acceleration * moving_for(t); }

  // Body rate and specific force (gravity included) at t, as an ideal IMU reads them.
  ostrel_core::ImuMessage imu(double t) const {
    const bool moving = t >= motion_start;
    const Eigen::Matrix3d r = pose(t).linear();
    const Eigen::Vector3d rate = r.transpose() * Eigen::Vector3d(0, 0, moving ? yaw_rate : 0.0);
    const Eigen::Vector3d force =
        r.transpose() * ((moving ? acceleration : Eigen::Vector3d::Zero()) + Eigen::Vector3d(0, 0, kGravity));
    ostrel_core::ImuMessage m;
    m.frame_id = "imu";
    m.stamp_sec = static_cast<std::int32_t>(std::floor(t));
    m.stamp_nanosec = static_cast<std::uint32_t>(std::llround((t - std::floor(t)) * 1e9));
    m.angular_velocity = {rate.x(), rate.y(), rate.z()};
    m.linear_acceleration = {force.x(), force.y(), force.z()};
    return m;
  }

  // The room as the lidar captures it over [h, h + last_time]: the room's samples in order,
  // sample i taken at h + last_time·i/(n − 1) and expressed in the lidar frame of that moment.
  // Point times count in seconds from h.
  std::vector<ostrel_core::PointXYZIT> scan(double h, double last_time, double spacing = 0.2) const {
    const std::vector<Eigen::Vector3d> world = room_surface(spacing);
    std::vector<ostrel_core::PointXYZIT> points;
    points.reserve(world.size());
    for (std::size_t i = 0; i < world.size(); ++i) {
      const double dt = last_time * static_cast<double>(i) / static_cast<double>(world.size() - 1);
      points.push_back(xyzit(pose(h + dt).inverse() * world[i], static_cast<float>(dt)));
    }
    return points;
  }
};

// Times on a grid of 1/256 s: every stamp, span bound and point time of the script is exact in
// binary floating point (and in whole nanoseconds), so that spans and samples compare exactly.
inline constexpr double kTick = 1.0 / 256.0;
inline constexpr double kImuPeriod = kTick;        // 256 Hz
inline constexpr double kScanPeriod = 25 * kTick;  // a scan about every 0.1 s
inline constexpr double kScanLast = 24 * kTick;    // last point time of every scan
inline double tick_time(long tick) { return static_cast<double>(tick) * kTick; }

}  // namespace ostrel_reg::testing
