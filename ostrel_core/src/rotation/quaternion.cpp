/*
 * Rotation helpers over Quaternion: errors that report bad parameter values, the matrix of a
 * quaternion, its logarithm as a rotation vector, and the cross-product matrix of a vector.
 */
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostrel_core/error.hpp"
#include "ostrel_core/rotation.hpp"

namespace ostrel_core::rotation {

void throw_invalid_parameters(std::span<const double> values) {
  throw BrokenInvariant(fmt::format("Invalid parameters for [{}]", fmt::join(values, ", ")));
}

void throw_not_unit(const Quaternion& q) {
  const auto values = q.to_wxyz();
  throw_invalid_parameters(values);
}

Eigen::Matrix3d homogeneous_rotation_matrix(const Quaternion& q) {
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  Eigen::Matrix3d m;
  // The diagonal uses w²+x²−y²−z² rather than 1−2(y²+z²). For a unit quaternion the two agree;
  // otherwise the result is the rotation scaled by |q|².
  m << w * w + x * x - y * y - z * z, 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),  //
      2.0 * (x * y + w * z), w * w - x * x + y * y - z * z, 2.0 * (y * z - w * x),    //
      2.0 * (x * z - w * y), 2.0 * (y * z + w * x), w * w - x * x - y * y + z * z;
  return m;
}

Eigen::Vector3d quaternion_log(const Quaternion& q) {
  double w = q.w;
  Eigen::Vector3d u(q.x, q.y, q.z);
  // q and −q are the same rotation. Making w non-negative picks the representative whose angle is
  // at most π.
  if (w < 0.0) {
    w = -w;
    u = -u;
  }
  const double n2 = u.x() * u.x() + u.y() * u.y() + u.z() * u.z();
  double f;
  // For small n, 2·atan2(n,w)/n is replaced by its series 2/w − (2/3)n²/w³, which avoids dividing
  // by a near-zero n.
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
  // Built so that m·a equals v × a for any vector a.
  m << 0.0, -v.z(), v.y(),  //
      v.z(), 0.0, -v.x(),   //
      -v.y(), v.x(), 0.0;
  return m;
}

}  // namespace ostrel_core::rotation
