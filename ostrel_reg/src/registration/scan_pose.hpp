#pragma once

#include <Eigen/Core>

#include "ostrel_core/parameters.hpp"
#include "ostrel_core/rotation.hpp"
#include "ostrel_reg/iekf/state.hpp"
#include "ostrel_reg/registration/registration_result.hpp"

namespace ostrel_reg::registration {

// The lidar's pose in the world (world ← lidar) as the filter state places it.
struct LidarWorldPose {
  ostrel_core::rotation::Quaternion rotation;  // real part first
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// IMU pose (after its unit check) and lidar-to-IMU estimate, both rotations re-orthonormalised,
// composed: q_WL = q_I ⊗ q_LI, p_WL = p_I + R(q_I)·t_LI.
LidarWorldPose lidar_world_pose(const iekf::StateIKFom& state);

// The lidar pose and the base pose (world ← base) = (world ← lidar) ∘ base_to_lidar⁻¹.
Registered registered_poses(const LidarWorldPose& lidar, const ostrel_core::RigidPose& base_to_lidar);

}  // namespace ostrel_reg::registration
