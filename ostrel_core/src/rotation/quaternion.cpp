#include <cmath>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostrel_core/error.hpp"
#include "ostrel_core/rotation.hpp"

namespace ostrel_core::rotation {

Quaternion operator*(const Quaternion& p, const Quaternion& q) {
  // Written out term by term in a fixed order, so that every caller gets the same bits.
  const double w = p.w, x = p.x, y = p.y, z = p.z;
  const double a = q.w, b1 = q.x, b2 = q.y, b3 = q.z;
  return {w * a - x * b1 - y * b2 - z * b3,  //
          w * b1 + x * a + y * b3 - z * b2,  //
          w * b2 + y * a + z * b1 - x * b3,  //
          w * b3 + z * a + x * b2 - y * b1};
}

Quaternion conjugate(const Quaternion& q) { return {q.w, -q.x, -q.y, -q.z}; }

double norm(const Quaternion& q) { return std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z); }

bool is_unit(const Quaternion& q) {
  // Written so that a NaN norm fails.
  return std::fabs(norm(q) - 1.0) <= kUnitTolerance;
}

void throw_invalid_parameters(std::span<const double> values) {
  throw BrokenInvariant(fmt::format("Invalid parameters for [{}]", fmt::join(values, ", ")));
}

void require_unit(const Quaternion& q) {
  if (!is_unit(q)) {
    const auto values = q.to_wxyz();
    throw_invalid_parameters(values);
  }
}

Quaternion canonical(const Quaternion& q) {
  if (q.w < 0.0) return {-q.w, -q.x, -q.y, -q.z};
  return q;
}

Eigen::Matrix3d rotation_matrix(const Quaternion& q) {
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  Eigen::Matrix3d r;
  r << 1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),  //
      2.0 * (x * y + w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),    //
      2.0 * (x * z - w * y), 2.0 * (y * z + w * x), 1.0 - 2.0 * (x * x + y * y);
  return r;
}

Eigen::Matrix3d homogeneous_rotation_matrix(const Quaternion& q) {
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  Eigen::Matrix3d m;
  m << w * w + x * x - y * y - z * z, 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),  //
      2.0 * (x * y + w * z), w * w - x * x + y * y - z * z, 2.0 * (y * z - w * x),    //
      2.0 * (x * z - w * y), 2.0 * (y * z + w * x), w * w - x * x - y * y + z * z;
  return m;
}

Quaternion quaternion_exp(const Eigen::Vector3d& v) {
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

Eigen::Vector3d quaternion_log(const Quaternion& q) {
  double w = q.w;
  Eigen::Vector3d u(q.x, q.y, q.z);
  if (w < 0.0) {
    w = -w;
    u = -u;
  }
  const double n2 = u.x() * u.x() + u.y() * u.y() + u.z() * u.z();
  double f;
  if (n2 <= kSeriesThreshold) {
    f = 2.0 / w - (2.0 / 3.0) * n2 / (w * w * w);
  } else {
    const double n = std::sqrt(n2);
    // At w = 0 exactly the half-turn is taken in the negative sense.
    const double s = (w == 0.0) ? -1.0 : 1.0;
    f = 2.0 * s * std::atan2(n, s * w) / n;
  }
  return f * u;
}

Eigen::Matrix3d skew_symmetric(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0.0, -v.z(), v.y(),  //
      v.z(), 0.0, -v.x(),   //
      -v.y(), v.x(), 0.0;
  return m;
}

}  // namespace ostrel_core::rotation
