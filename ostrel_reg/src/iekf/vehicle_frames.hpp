#pragma once

#include <Eigen/Core>

#include "ostrel_core/rotation.hpp"
#include "ostrel_reg/iekf/iekf.hpp"

namespace ostrel_reg::iekf {

// The frames of the vehicle as the filter's estimate and the configured base-to-lidar pose
// place them, built afresh for each correction.
struct VehicleFrames {
  Eigen::Matrix3d r;     // IMU into world
  Eigen::Matrix3d r_il;  // lidar into IMU
  Eigen::Matrix3d m;     // base into IMU
  Eigen::Vector3d t_bl;  // lidar origin in base coordinates

  // The base origin in IMU coordinates: the lever arm from the IMU to the point whose velocity
  // the wheel odometry and the results' linear_velocity give.
  Eigen::Vector3d base_origin_in_imu(const StateIKFom& state) const { return state.lidar_imu_trans - m * t_bl; }
};

inline VehicleFrames vehicle_frames(const Iekf& filter) {
  namespace rot = ostrel_core::rotation;
  const Eigen::Matrix3d r_bl = rot::rotation_matrix(rot::Quaternion::from_xyzw(filter.base_to_lidar.rotation));
  const Eigen::Matrix3d r_il = rot::rotation_matrix(filter.state.lidar_imu_rot);
  const auto& t = filter.base_to_lidar.translation;
  return {rot::rotation_matrix(filter.state.rot), r_il, r_il * r_bl.transpose(), Eigen::Vector3d(t[0], t[1], t[2])};
}

}  // namespace ostrel_reg::iekf
