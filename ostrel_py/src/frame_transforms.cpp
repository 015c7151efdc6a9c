/*
 * Moves poses and velocities between the world, lidar, IMU and base frames by quaternion products.
 * to_base_frame takes the lidar's mounting off its world pose and turns the velocities into the
 * base frame, while compose_pose places a mounted frame on a body's pose; both rotate vectors
 * through rotate.
 */
#include "frame_transforms.hpp"

#include "ostrel_core/rotation_matrix.hpp"

namespace ostrel_py {

namespace rot = ostrel_core::rotation;

Vec3 rotate(const Quaternion& q, const Vec3& v) {
  // The product's scalar part is zero for any q when v enters with a zero scalar, so only its
  // vector part is kept.
  const Quaternion turned = q * Quaternion{0.0, v[0], v[1], v[2]} * rot::conjugate(q);
  return {turned.x, turned.y, turned.z};
}

BaseFrameMotion to_base_frame(const ostrel_core::RigidPose& lidar_pose, const ostrel_core::RigidPose& base_to_lidar,
                              const Quaternion& lidar_to_imu, const Vec3& linear_velocity,
                              const Vec3& angular_velocity) {
  const Quaternion q_r = Quaternion::from_xyzw(lidar_pose.rotation);
  const Quaternion q_c = Quaternion::from_xyzw(base_to_lidar.rotation);
  // The base orientation is the lidar's with the mount rotation undone.
  const Quaternion q_b = q_r * rot::conjugate(q_c);

  BaseFrameMotion out{};
  const Vec3 offset = rotate(q_b, base_to_lidar.translation);
  // Example: identity rotations, lidar at (5, 0, 0) and mounted at (1, 0, 0) on the base give a
  // base at (4, 0, 0).
  for (int i = 0; i < 3; ++i) out.position[i] = lidar_pose.translation[i] - offset[i];
  out.orientation_wxyz = q_b.to_wxyz();
  // The velocity goes from the world into the lidar frame, then into the base frame.
  out.linear_velocity = rotate(q_c, rotate(rot::conjugate(q_r), linear_velocity));
  // A rate is a vector like the velocity: from the IMU frame into the lidar frame, then into
  // the base frame by the same rotation.
  out.angular_velocity = rotate(q_c, rotate(rot::conjugate(lidar_to_imu), angular_velocity));
  return out;
}

Quaternion lidar_to_imu_quaternion(const ostrel_core::LioConfig& config) {
  return rot::quaternion_from_rotation(rot::nearest_rotation(config.estimator.lidar_to_imu_rotation));
}

ostrel_core::RigidPose compose_pose(const std::array<double, 4>& body_rotation, const Vec3& body_position,
                                    const std::array<double, 4>& mount_rotation, const Vec3& mount_translation) {
  const Quaternion q_s = Quaternion::from_xyzw(body_rotation);
  const Quaternion q_e = Quaternion::from_xyzw(mount_rotation);
  ostrel_core::RigidPose pose;
  pose.rotation = (q_s * q_e).to_xyzw();
  const Vec3 offset = rotate(q_s, mount_translation);
  // Example: body at (2, 0, 0) with identity rotation and mount offset (1, 0, 0) gives (3, 0, 0).
  for (int i = 0; i < 3; ++i) pose.translation[i] = body_position[i] + offset[i];
  return pose;
}

}  // namespace ostrel_py
