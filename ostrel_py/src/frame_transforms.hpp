#pragma once

#include <array>

#include "ostrel_core/parameters.hpp"
#include "ostrel_core/rotation.hpp"

// The pose arithmetic of the results: re-expressing registration's lidar pose and velocities
// in the configured base frame, and composing the lidar's world pose from the filter state.
// Quaternions are used as stored (never renormalised); a rotation acts on a vector as
// q ⊗ (0, v) ⊗ q⁻¹ with q⁻¹ the conjugate.
namespace ostrel_py {

using Vec3 = std::array<double, 3>;
using ostrel_core::rotation::Quaternion;

Vec3 rotate(const Quaternion& q, const Vec3& v);

struct BaseFrameMotion {
  Vec3 position;
  std::array<double, 4> orientation_wxyz;
  Vec3 linear_velocity;
  Vec3 angular_velocity;
};

// `lidar_pose`: the lidar in the world frame; `base_to_lidar`: the lidar in the base frame
// (output.base_link.from_lidar_transform); `lidar_to_imu`: the configured extrinsic rotation.
// The base pose is the lidar pose composed with the inverse of base_to_lidar; the linear
// velocity is turned by q_c ⊗ q_r⁻¹, the angular velocity by q_c⁻¹ after q_t⁻¹.
BaseFrameMotion to_base_frame(const ostrel_core::RigidPose& lidar_pose, const ostrel_core::RigidPose& base_to_lidar,
                              const Quaternion& lidar_to_imu, const Vec3& linear_velocity,
                              const Vec3& angular_velocity);

// The quaternion of imu.from_lidar_transform.rotation, derived as the loader derives the
// base-to-lidar quaternion: nearest rotation, then the trace method.
Quaternion lidar_to_imu_quaternion(const ostrel_core::LioConfig& config);

// The pose (q_s ⊗ q_e, p_s + R(q_s) t_e) of a frame mounted at (q_e, t_e) on a body at
// (q_s, p_s); quaternions (x, y, z, w).
ostrel_core::RigidPose compose_pose(const std::array<double, 4>& body_rotation, const Vec3& body_position,
                                    const std::array<double, 4>& mount_rotation, const Vec3& mount_translation);

}  // namespace ostrel_py
