#pragma once

#include <array>

#include <Eigen/Core>
#include <Eigen/Geometry>

// Small value types of the GPU map's interface, and their conversions from and to the
// linear-algebra types of callers.
namespace ostrel_metal::types {

// Real part first.
struct Quaternion {
  double w = 1.0, x = 0.0, y = 0.0, z = 0.0;
  friend bool operator==(const Quaternion&, const Quaternion&) = default;
};

struct Pose {
  Quaternion rotation;
  std::array<double, 3> translation{0.0, 0.0, 0.0};
  friend bool operator==(const Pose&, const Pose&) = default;
};

// Row-major: element (r, c) at r × 3 + c.
struct Matrix3 {
  std::array<double, 9> m{};
  friend bool operator==(const Matrix3&, const Matrix3&) = default;
};

// A rotation and a translation in the linear-algebra library's types.
struct RigidTransform {
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// Divides all four components by the quaternion's Euclidean norm.
Eigen::Quaterniond to_unit_quaternion(const Quaternion& q);
// Copies w, x, y, z and the translation as they are (no normalisation).
Pose to_pose(const RigidTransform& transform);
// Normalises the rotation, copies the translation.
RigidTransform to_rigid_transform(const Pose& pose);
Matrix3 to_matrix3(const Eigen::Matrix3d& matrix);

}  // namespace ostrel_metal::types
