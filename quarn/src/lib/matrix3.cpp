/*
 * Provides the covariance arithmetic of the voxel merges. It offers a Cholesky factor that refuses
 * matrices that are not positive definite, a Mahalanobis distance computed from that factor, an
 * adjugate inverse, and a clamped eigenvalue square root that stands in when the factor fails.
 */
#include "lib/matrix3.hpp"

#include <cmath>

#include "ostrel_core/symmetric_eigen_3x3.hpp"

namespace quarn::matrix3 {

std::optional<Eigen::Matrix3f> cholesky_lower(const Eigen::Matrix3f& m) {
  // Each pivot test is written so that NaN fails it.
  const float pivot0 = m(0, 0);
  if (!(pivot0 > 0.0f)) return std::nullopt;
  // Factorises column by column: each pivot is the diagonal entry minus the squares already placed
  // in its row, so m = diag(4, 9, 1) gives L = diag(2, 3, 1).
  const float l00 = std::sqrt(pivot0);
  const float l10 = m(1, 0) / l00;
  const float l20 = m(2, 0) / l00;
  const float pivot1 = m(1, 1) - l10 * l10;
  if (!(pivot1 > 0.0f)) return std::nullopt;
  const float l11 = std::sqrt(pivot1);
  const float l21 = (m(2, 1) - l20 * l10) / l11;
  const float pivot2 = m(2, 2) - l20 * l20 - l21 * l21;
  if (!(pivot2 > 0.0f)) return std::nullopt;
  const float l22 = std::sqrt(pivot2);

  Eigen::Matrix3f lower;
  lower << l00, 0.0f, 0.0f,  //
      l10, l11, 0.0f,        //
      l20, l21, l22;
  // An infinite pivot passes the tests above but leaves no usable factor.
  if (!lower.allFinite()) return std::nullopt;
  return lower;
}

float mahalanobis_squared(const Eigen::Matrix3f& lower, const Eigen::Vector3f& v) {
  // Solves L y = v one row at a time. The diagonal of `lower` must be nonzero, which
  // cholesky_lower guarantees.
  const float y0 = v.x() / lower(0, 0);
  const float y1 = (v.y() - lower(1, 0) * y0) / lower(1, 1);
  const float y2 = (v.z() - lower(2, 0) * y0 - lower(2, 1) * y1) / lower(2, 2);
  return y0 * y0 + y1 * y1 + y2 * y2;
}

std::optional<Eigen::Matrix3f> inverse_by_adjugate(const Eigen::Matrix3f& m) {
  Eigen::Matrix3f adjugate;
  adjugate(0, 0) = m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1);
  adjugate(0, 1) = m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2);
  adjugate(0, 2) = m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1);
  adjugate(1, 0) = m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2);
  adjugate(1, 1) = m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0);
  adjugate(1, 2) = m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2);
  adjugate(2, 0) = m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0);
  adjugate(2, 1) = m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1);
  adjugate(2, 2) = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
  // Cofactor expansion along the first row, reusing the adjugate's first column.
  const float determinant = m(0, 0) * adjugate(0, 0) + m(0, 1) * adjugate(1, 0) + m(0, 2) * adjugate(2, 0);
  // Only an exactly singular matrix is refused; a nearly singular one yields very large entries.
  if (determinant == 0.0f) return std::nullopt;
  return Eigen::Matrix3f(adjugate / determinant);
}

Eigen::Matrix3f eigen_sqrt_diagonal(const Eigen::Matrix3f& m) {
  const auto values = ostrel_core::symmetric_eigen_3x3(row_major(m));
  Eigen::Matrix3f diagonal = Eigen::Matrix3f::Zero();
  for (int i = 0; i < 3; ++i) {
    const float value = values[static_cast<std::size_t>(i)];
    // A negative eigenvalue, such as rounding gives for a rank-deficient covariance, is clamped to
    // 0 instead of producing NaN.
    diagonal(i, i) = (std::isnan(value) || value <= 0.0f) ? 0.0f : std::sqrt(value);
  }
  return diagonal;
}

std::array<float, 9> row_major(const Eigen::Matrix3f& m) {
  return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)};
}

}  // namespace quarn::matrix3
