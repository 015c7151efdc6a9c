#pragma once

#include <array>
#include <span>

#include <Eigen/Core>

// Quaternion arithmetic of the estimator and of every rotation the system hands on. One copy
// for the whole project: the filter, the IMU processing, the registration and the
// configuration loader must agree to the last bit on these formulas.
namespace ostrel_core::rotation {

// A quaternion with the real part first. Values are taken as stored: nothing here normalises
// implicitly, because the filter detects drift by checking the norm.
struct Quaternion {
  double w = 1.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  static constexpr Quaternion identity() { return {}; }
  // From and to the (x, y, z, w) order of rigid poses and configuration values.
  static constexpr Quaternion from_xyzw(const std::array<double, 4>& v) { return {v[3], v[0], v[1], v[2]}; }
  constexpr std::array<double, 4> to_xyzw() const { return {x, y, z, w}; }
  constexpr std::array<double, 4> to_wxyz() const { return {w, x, y, z}; }
  Eigen::Vector3d vec() const { return {x, y, z}; }

  friend bool operator==(const Quaternion&, const Quaternion&) = default;
};

// Hamilton product p ⊗ q.
Quaternion operator*(const Quaternion& p, const Quaternion& q);

// (w, −x, −y, −z).
Quaternion conjugate(const Quaternion& q);

// Euclidean norm of the four values.
double norm(const Quaternion& q);

// The unit test every filter rotation passes before it is used: the norm differs from 1 by at
// most 1e-6. A NaN component fails.
inline constexpr double kUnitTolerance = 1e-6;
bool is_unit(const Quaternion& q);

// Throws BrokenInvariant "Invalid parameters for [v0, v1, ...]" listing the values under test.
[[noreturn]] void throw_invalid_parameters(std::span<const double> values);

// Throws BrokenInvariant "Invalid parameters for [w, x, y, z]" unless q passes is_unit.
void require_unit(const Quaternion& q);

// The sign with w ≥ 0: a negative real part negates all four values; w = ±0 stays as it is.
Quaternion canonical(const Quaternion& q);

// R(q): the rotation matrix written with 1 − 2(…) on the diagonal, from the stored values
// without normalising them.
Eigen::Matrix3d rotation_matrix(const Quaternion& q);

// M(q): the homogeneous form with the squares on the diagonal (w² + x² − y² − z², …). It equals
// R(q) for a unit quaternion and is |q|² times a rotation otherwise, which R(q) is not.
Eigen::Matrix3d homogeneous_rotation_matrix(const Quaternion& q);

// Exp(v): the unit quaternion of a rotation vector. θ² ≤ 1e-12 (inclusive) takes the series.
inline constexpr double kSeriesThreshold = 1e-12;
Quaternion quaternion_exp(const Eigen::Vector3d& v);

// Log(q): the rotation vector of a unit quaternion, after bringing it to w ≥ 0. A real part of
// exactly 0 gives the half-turn in the negative sense, −π·u/|u|.
Eigen::Vector3d quaternion_log(const Quaternion& q);

// [v]×, so that skew_symmetric(a) · b = a × b.
Eigen::Matrix3d skew_symmetric(const Eigen::Vector3d& v);

}  // namespace ostrel_core::rotation
