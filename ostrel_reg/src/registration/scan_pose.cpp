/*
 * Turns a filter state into world poses: lidar_world_pose composes the IMU pose with the
 * lidar-to-IMU extrinsic, and registered_poses then takes a base-to-lidar offset off that lidar
 * pose, returning both poses as xyzw quaternion and position arrays.
 */
#include "registration/scan_pose.hpp"

#include "ostrel_core/rotation_matrix.hpp"
#include "ostrel_core/vector3.hpp"

namespace ostrel_reg::registration {

using ostrel_core::to_array;

namespace rot = ostrel_core::rotation;

LidarWorldPose lidar_world_pose(const iekf::StateIKFom& state) {
  const iekf::StatePose imu = state.pose();
  const rot::Quaternion q_imu = rot::reorthonormalized(imu.rotation);
  const rot::Quaternion q_lidar_imu = rot::reorthonormalized(state.lidar_imu_rot);
  return {q_imu * q_lidar_imu, imu.translation + rot::rotation_matrix(q_imu) * state.lidar_imu_trans};
}

Registered registered_poses(const LidarWorldPose& lidar, const ostrel_core::RigidPose& base_to_lidar) {
  const rot::Quaternion q_base = rot::Quaternion::from_xyzw(base_to_lidar.rotation);
  const Eigen::Vector3d t_base(base_to_lidar.translation[0], base_to_lidar.translation[1],
                               base_to_lidar.translation[2]);
  const rot::Quaternion q_world_base = lidar.rotation * rot::conjugate(q_base);
  // Inverting base_to_lidar (R, t) and composing it gives p_WB = p_WL − R_WB·t, which uses the
  // base rotation from the line above.
  const Eigen::Vector3d p_world_base = lidar.position - rot::rotation_matrix(q_world_base) * t_base;
  return {{lidar.rotation.to_xyzw(), to_array(lidar.position)}, {q_world_base.to_xyzw(), to_array(p_world_base)}};
}

}  // namespace ostrel_reg::registration
