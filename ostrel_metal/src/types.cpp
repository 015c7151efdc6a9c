/*
 * Converts between the plain pose, quaternion and matrix types and their Eigen counterparts:
 * rotations are normalised on the way into Eigen, copied unchanged on the way out, and matrices
 * are flattened row by row.
 */
#include "ostrel_metal/types.hpp"

#include <cmath>

namespace ostrel_metal::types {

Eigen::Quaterniond to_unit_quaternion(const Quaternion& q) {
  // Dividing by the Euclidean norm gives unit length, e.g. (2, 0, 0, 0) becomes (1, 0, 0, 0);
  // Eigen's constructor takes w first.
  const double norm = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  return Eigen::Quaterniond(q.w / norm, q.x / norm, q.y / norm, q.z / norm);
}

Pose to_pose(const RigidTransform& transform) {
  const Eigen::Quaterniond& q = transform.rotation;
  const Eigen::Vector3d& t = transform.translation;
  return Pose{Quaternion{q.w(), q.x(), q.y(), q.z()}, {t.x(), t.y(), t.z()}};
}

RigidTransform to_rigid_transform(const Pose& pose) {
  return RigidTransform{to_unit_quaternion(pose.rotation),
                        Eigen::Vector3d(pose.translation[0], pose.translation[1], pose.translation[2])};
}

Matrix3 to_matrix3(const Eigen::Matrix3d& matrix) {
  Matrix3 result;
  for (int r = 0; r < 3; ++r) {
    // Row-major, so entry (1, 2) lands at index 5.
    for (int c = 0; c < 3; ++c) result.m[static_cast<std::size_t>(r * 3 + c)] = matrix(r, c);
  }
  return result;
}

}  // namespace ostrel_metal::types
