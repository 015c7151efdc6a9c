#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "ostrel_core/rotation_matrix.hpp"

namespace ostrel_core::rotation {
namespace {

// Tolerance below which a matrix counts as a rotation already and is returned unchanged.
constexpr double kAlreadyRotation = 1e-9;
// The projection converges in a handful of steps from most starting points; near a
// stationary point it may crawl, and the polar factor takes over.
constexpr int kMaxProjectionSteps = 200;

// tr(rᵀ·m): the objective that the nearest rotation maximises.
double alignment(const Eigen::Matrix3d& r, const Eigen::Matrix3d& m) { return (r.transpose() * m).trace(); }

// The orthogonal factor of the polar decomposition, with its determinant made +1 by flipping
// the axis of the smallest singular value.
Eigen::Matrix3d polar_rotation(const Eigen::Matrix3d& m) {
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d u = svd.matrixU();
  const Eigen::Matrix3d v = svd.matrixV();
  if ((u * v.transpose()).determinant() < 0.0) u.col(2) = -u.col(2);
  return u * v.transpose();
}

// The iterative projection started from the identity: each step turns the estimate about
// Σ rᵢ × mᵢ / (|Σ rᵢ · mᵢ| + 1e-9). Empty when the step count runs out before the step
// length falls to the machine epsilon.
std::optional<Eigen::Matrix3d> iterative_projection(const Eigen::Matrix3d& m) {
  Eigen::Matrix3d r = Eigen::Matrix3d::Identity();
  for (int step = 0; step < kMaxProjectionSteps; ++step) {
    const Eigen::Vector3d axis = r.col(0).cross(m.col(0)) + r.col(1).cross(m.col(1)) + r.col(2).cross(m.col(2));
    const double denominator = std::fabs(r.col(0).dot(m.col(0)) + r.col(1).dot(m.col(1)) + r.col(2).dot(m.col(2)));
    const Eigen::Vector3d omega = axis / (denominator + 1e-9);
    const double angle = omega.norm();
    if (angle <= std::numeric_limits<double>::epsilon()) return r;
    r = Eigen::AngleAxisd(angle, omega / angle).toRotationMatrix() * r;
  }
  return std::nullopt;
}

}  // namespace

bool is_rotation_matrix(const Eigen::Matrix3d& m, double tolerance) {
  const Eigen::Matrix3d error = m * m.transpose() - Eigen::Matrix3d::Identity();
  for (int i = 0; i < 3; ++i) {
    for (int j = i; j < 3; ++j) {
      if (!(std::fabs(error(i, j)) < tolerance)) return false;
    }
  }
  return m.determinant() > 0.0;
}

Eigen::Matrix3d nearest_rotation(const Eigen::Matrix3d& m) {
  if (!m.allFinite()) return Eigen::Matrix3d::Constant(std::numeric_limits<double>::quiet_NaN());
  if (is_rotation_matrix(m, kAlreadyRotation)) return m;
  const Eigen::Matrix3d polar = polar_rotation(m);
  const std::optional<Eigen::Matrix3d> projected = iterative_projection(m);
  if (projected) {
    // The projection also stops on stationary points that are not the maximum (the identity
    // for a symmetric matrix near a half-turn); only a maximiser is the nearest rotation.
    const double slack = 1e-9 * std::max(1.0, m.norm());
    if (alignment(*projected, m) >= alignment(polar, m) - slack) return *projected;
  }
  return polar;
}

Quaternion quaternion_from_rotation(const Eigen::Matrix3d& m) {
  const double t = m(0, 0) + m(1, 1) + m(2, 2);
  if (t > 0.0) {
    const double s = 2.0 * std::sqrt(t + 1.0);
    return {s / 4.0, (m(2, 1) - m(1, 2)) / s, (m(0, 2) - m(2, 0)) / s, (m(1, 0) - m(0, 1)) / s};
  }
  if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(0, 0) - m(1, 1) - m(2, 2));
    return {(m(2, 1) - m(1, 2)) / s, s / 4.0, (m(0, 1) + m(1, 0)) / s, (m(0, 2) + m(2, 0)) / s};
  }
  if (m(1, 1) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(1, 1) - m(0, 0) - m(2, 2));
    return {(m(0, 2) - m(2, 0)) / s, (m(0, 1) + m(1, 0)) / s, s / 4.0, (m(1, 2) + m(2, 1)) / s};
  }
  const double s = 2.0 * std::sqrt(1.0 + m(2, 2) - m(0, 0) - m(1, 1));
  return {(m(1, 0) - m(0, 1)) / s, (m(0, 2) + m(2, 0)) / s, (m(1, 2) + m(2, 1)) / s, s / 4.0};
}

Quaternion quaternion_from_rotation_first_axis_on_ties(const Eigen::Matrix3d& m) {
  const double t = m(0, 0) + m(1, 1) + m(2, 2);
  if (t > 0.0) {
    const double s = std::sqrt(t + 1.0);
    return {s / 2.0, (m(2, 1) - m(1, 2)) * 0.5 / s, (m(0, 2) - m(2, 0)) * 0.5 / s, (m(1, 0) - m(0, 1)) * 0.5 / s};
  }
  int i = 0;
  if (m(1, 1) > m(0, 0)) i = 1;
  if (m(2, 2) > m(i, i)) i = 2;
  const int j = (i + 1) % 3;
  const int k = (i + 2) % 3;
  const double s = std::sqrt(m(i, i) - m(j, j) - m(k, k) + 1.0);
  std::array<double, 3> v{};
  v[i] = s / 2.0;
  v[j] = (m(j, i) + m(i, j)) * 0.5 / s;
  v[k] = (m(k, i) + m(i, k)) * 0.5 / s;
  return {(m(k, j) - m(j, k)) * 0.5 / s, v[0], v[1], v[2]};
}

Quaternion reorthonormalized(const Quaternion& q) {
  return quaternion_from_rotation(nearest_rotation(rotation_matrix(q)));
}

}  // namespace ostrel_core::rotation
