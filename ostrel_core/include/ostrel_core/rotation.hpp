#pragma once

#include <array>
#include <cmath>
#include <numbers>
#include <span>

#include <Eigen/Core>

// Quaternion arithmetic of the estimator and of every rotation the system hands on. One copy
// for the whole project: the filter, the IMU processing, the registration and the
// configuration loader must agree to the last bit on these formulas.
namespace ostrel_core::rotation {

// One degree, in radians: angles are told and set in degrees, and computed in radians.
inline constexpr double kDegree = std::numbers::pi / 180.0;

// How far apart two headings (or any two angles) lie, the short way round: in [0, π] rad.
inline double angle_apart(double a, double b) { return std::fabs(std::remainder(a - b, 2.0 * std::numbers::pi)); }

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

// The small formulas below are defined here so that the per-point deskew inlines them; the
// expressions are the only definitions, so every caller gets the same bits.

// Hamilton product p ⊗ q.
inline Quaternion operator*(const Quaternion& p, const Quaternion& q) {
  // Written out term by term in a fixed order.
  const double w = p.w, x = p.x, y = p.y, z = p.z;
  const double a = q.w, b1 = q.x, b2 = q.y, b3 = q.z;
  return {w * a - x * b1 - y * b2 - z * b3,  //
          w * b1 + x * a + y * b3 - z * b2,  //
          w * b2 + y * a + z * b1 - x * b3,  //
          w * b3 + z * a + x * b2 - y * b1};
}

// (w, −x, −y, −z).
inline Quaternion conjugate(const Quaternion& q) { return {q.w, -q.x, -q.y, -q.z}; }

// Euclidean norm of the four values.
inline double norm(const Quaternion& q) { return std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z); }

// The unit test every filter rotation passes before it is used: the norm differs from 1 by at
// most 1e-6. A NaN component fails.
inline constexpr double kUnitTolerance = 1e-6;
inline bool is_unit(const Quaternion& q) {
  // Written so that a NaN norm fails.
  return std::fabs(norm(q) - 1.0) <= kUnitTolerance;
}

// Throws BrokenInvariant "Invalid parameters for [v0, v1, ...]" listing the values under test.
[[noreturn]] void throw_invalid_parameters(std::span<const double> values);

// Throws BrokenInvariant "Invalid parameters for [w, x, y, z]" unless q passes is_unit.
[[noreturn]] void throw_not_unit(const Quaternion& q);
inline void require_unit(const Quaternion& q) {
  if (!is_unit(q)) throw_not_unit(q);
}

// The sign with w ≥ 0: a negative real part negates all four values; w = ±0 stays as it is.
inline Quaternion canonical(const Quaternion& q) {
  if (q.w < 0.0) return {-q.w, -q.x, -q.y, -q.z};
  return q;
}

// R(q): the rotation matrix written with 1 − 2(…) on the diagonal, from the stored values
// without normalising them.
inline Eigen::Matrix3d rotation_matrix(const Quaternion& q) {
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  Eigen::Matrix3d r;
  r << 1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),  //
      2.0 * (x * y + w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),    //
      2.0 * (x * z - w * y), 2.0 * (y * z + w * x), 1.0 - 2.0 * (x * x + y * y);
  return r;
}

// M(q): the homogeneous form with the squares on the diagonal (w² + x² − y² − z², …). It equals
// R(q) for a unit quaternion and is |q|² times a rotation otherwise, which R(q) is not.
Eigen::Matrix3d homogeneous_rotation_matrix(const Quaternion& q);

// Exp(v): the unit quaternion of a rotation vector. θ² ≤ 1e-12 (inclusive) takes the series.
inline constexpr double kSeriesThreshold = 1e-12;
inline Quaternion quaternion_exp(const Eigen::Vector3d& v) {
  const double theta2 = v.x() * v.x() + v.y() * v.y() + v.z() * v.z();
  double w;
  double k;
  if (theta2 <= kSeriesThreshold) {
    const double theta4 = theta2 * theta2;
    w = 1.0 - theta2 / 8.0 + theta4 / 384.0;
    k = 0.5 - theta2 / 48.0 + theta4 / 3840.0;
  } else {
    const double theta = std::sqrt(theta2);
    w = std::cos(theta / 2.0);
    k = std::sin(theta / 2.0) / theta;
  }
  return {w, k * v.x(), k * v.y(), k * v.z()};
}

// Log(q): the rotation vector of a unit quaternion, after bringing it to w ≥ 0. A real part of
// exactly 0 gives the half-turn in the negative sense, −π·u/|u|.
Eigen::Vector3d quaternion_log(const Quaternion& q);

// [v]×, so that skew_symmetric(a) · b = a × b.
Eigen::Matrix3d skew_symmetric(const Eigen::Vector3d& v);

}  // namespace ostrel_core::rotation
