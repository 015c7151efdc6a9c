#pragma once

#include <optional>

#include <Eigen/Core>

#include "ostrel_core/rotation.hpp"

// The filter's estimate, its 24-dimensional error state and the manifold operations between
// them. Both rotations live on the unit quaternions and are updated by right multiplication
// with an exponential; every other component is a plain vector.
namespace ostrel_reg::iekf {

using ostrel_core::rotation::Quaternion;

// Error-state columns, covariances and Jacobians all use this order.
inline constexpr int kErrorStateDim = 24;
using Vector24 = Eigen::Matrix<double, kErrorStateDim, 1>;
using Matrix24 = Eigen::Matrix<double, kErrorStateDim, kErrorStateDim>;

// First row of each error-state component.
namespace error_index {
inline constexpr int kPos = 0;
inline constexpr int kRot = 3;
inline constexpr int kLidarImuRot = 6;
inline constexpr int kLidarImuTrans = 9;
inline constexpr int kVel = 12;
inline constexpr int kGyroBias = 15;
inline constexpr int kAccBias = 18;
inline constexpr int kGravity = 21;
}  // namespace error_index

inline constexpr double kDefaultGravity = 9.81;

// A pose of the filter: unit quaternion (real part first) and translation.
struct StatePose {
  Quaternion rotation;
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

struct StateIKFom {
  // R(rot) maps IMU-frame vectors into the world frame.
  Quaternion rot;
  // A lidar point p maps to R(lidar_imu_rot)·p + lidar_imu_trans in the IMU frame.
  Quaternion lidar_imu_rot;
  Eigen::Vector3d pos = Eigen::Vector3d::Zero();              // m, world frame
  Eigen::Vector3d lidar_imu_trans = Eigen::Vector3d::Zero();  // m
  Eigen::Vector3d vel = Eigen::Vector3d::Zero();              // m/s, world frame
  Eigen::Vector3d gyro_bias = Eigen::Vector3d::Zero();        // rad/s
  Eigen::Vector3d acc_bias = Eigen::Vector3d::Zero();         // m/s²
  // A free vector, not held at a fixed length.
  Eigen::Vector3d gravity{0.0, 0.0, -kDefaultGravity};  // m/s², world frame

  StateIKFom() = default;
  // Identity rotations, zero vectors, gravity (0, 0, −g).
  explicit StateIKFom(double g) : gravity(0.0, 0.0, -g) {}

  // `rot` (after the unit check, in canonical sign) and `pos`. A failed check reports the
  // seven values.
  StatePose pose() const;
  // Writes `pos` first, then checks the quaternion and stores it in canonical sign; a failed
  // check therefore leaves the new position in place.
  void set_pose(const StatePose& pose);
};

// Specific force and angular rate as the IMU measures them.
struct InputIKFom {
  Eigen::Vector3d acc = Eigen::Vector3d::Zero();   // m/s²
  Eigen::Vector3d gyro = Eigen::Vector3d::Zero();  // rad/s
};

// x ⊞ dx. Rotations are multiplied on the right by Exp of their increment; the exponential and
// the product both pass the unit check, so a non-finite increment is a broken invariant.
StateIKFom box_plus(const StateIKFom& x, const Vector24& dx);

// a ⊟ b: the increment that box_plus would apply to b to reach a.
Vector24 box_minus(const StateIKFom& a, const StateIKFom& b);

// The world's up (against the estimate's gravity), a unit vector; none while the gravity is not
// a usable direction.
std::optional<Eigen::Vector3d> up_direction(const StateIKFom& state);

}  // namespace ostrel_reg::iekf
