#pragma once

#include <span>
#include <vector>

#include <Eigen/Core>

#include "ostrel_core/point_types.hpp"
#include "ostrel_core/rotation.hpp"

// Per-point motion compensation of a scan against the IMU poses of its span.
namespace ostrel_reg::imu {

// The IMU state at one sample of a span (or at the span start).
struct ImuPoseRecord {
  double time = 0.0;                              // seconds after the scan's header stamp
  Eigen::Vector3d acc = Eigen::Vector3d::Zero();  // world frame, gravity included
  Eigen::Vector3d rate = Eigen::Vector3d::Zero(); // body rate minus gyroscope bias
  Eigen::Vector3d vel = Eigen::Vector3d::Zero();
  ostrel_core::rotation::Quaternion rot;          // canonical sign
  Eigen::Vector3d pos = Eigen::Vector3d::Zero();
};

// The frame every point is moved into: the IMU pose at the span end and the extrinsic.
struct EndTransform {
  Eigen::Matrix3d r_end = Eigen::Matrix3d::Identity();
  Eigen::Vector3d p_end = Eigen::Vector3d::Zero();
  Eigen::Matrix3d r_li = Eigen::Matrix3d::Identity();  // lidar into IMU
  Eigen::Vector3d t_li = Eigen::Vector3d::Zero();
};

// The IMU pose at `tau` (seconds after the scan's header stamp), as the deskew places a point
// captured then. `records` is sorted by time and not empty.
struct PoseAt {
  Eigen::Matrix3d rotation;
  Eigen::Vector3d position;
};
PoseAt imu_pose_at(double tau, std::span<const ImuPoseRecord> records);

// Moves one point captured at its timestamp into the lidar frame at the span end. Between two
// records the pose is the earlier record's pose carried forward by the later record's rate and
// acceleration; before the first and after the last record, by that record's own. Points with
// a non-finite timestamp stay as they are. `records` is sorted by time and not empty.
void deskew_point(ostrel_core::PointXYZIT& point, std::span<const ImuPoseRecord> records, const EndTransform& end);

// Both point lists in parallel on the worker pool; returns when both are done, rethrowing a
// failure of either only then.
void deskew_points(std::span<ostrel_core::PointXYZIT> points, std::span<ostrel_core::PointXYZIT> full_points,
                   std::span<const ImuPoseRecord> records, const EndTransform& end);

}  // namespace ostrel_reg::imu
