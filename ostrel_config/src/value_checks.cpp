/*
 * Each check returns its argument unchanged when it passes, so the loader can wrap a reader call
 * in it directly; otherwise it throws an Error that does not name the key, which read_key adds.
 */
#include "value_checks.hpp"

#include <cmath>

#include <Eigen/LU>

#include "ostrel_core/error.hpp"

namespace ostrel_core::config::checks {

double positive(double value) {
  if (!std::isfinite(value)) throw Error::format("The value {} is not finite.", value);
  // Written as !(>) so that zero and negative values fail; -0.0 fails too.
  if (!(value > 0.0)) throw Error::format("The value {} must be greater than 0.", value);
  return value;
}

double non_negative(double value) {
  if (!std::isfinite(value)) throw Error::format("The value {} is not finite.", value);
  // -0.0 is not below 0.0, so it passes.
  if (value < 0.0) throw Error::format("The value {} must not be negative.", value);
  return value;
}

double in_unit_interval(double value) {
  // NaN fails because both comparisons are false; infinity fails the upper bound.
  if (!(value > 0.0 && value <= 1.0)) throw Error::format("The value {} lies outside its range, above 0 and at most 1.", value);
  return value;
}

std::uint64_t at_most(std::uint64_t value, std::uint64_t limit) {
  if (value > limit) throw Error::format("The value {} is above the limit of {}.", value, limit);
  return value;
}

std::uint64_t in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  // Inclusive at both ends: for capacity, 1 and 1073741824 pass.
  if (value < low || value > high) throw Error::format("The value {} lies outside its range, {} to {}.", value, low, high);
  return value;
}

FloatBounds ordered(FloatBounds bounds) {
  // Infinite ends are accepted, since open range ends are filled with infinities or huge values.
  if (std::isnan(bounds.min) || std::isnan(bounds.max)) throw Error("The range has an end that is not a number.");
  // Equal ends, such as 5m..5m, are allowed.
  if (bounds.min > bounds.max) {
    throw Error::format("The range is reversed: it starts at {} and ends at {}, so nothing lies inside it.", bounds.min,
                        bounds.max);
  }
  return bounds;
}

const Eigen::Matrix3d& rotation_like(const Eigen::Matrix3d& matrix) {
  if (!matrix.allFinite()) throw Error("The matrix has an element that is not finite.");
  // Checked first to give a clearer message; a zero matrix would also fail the stray test with a
  // stray of 1.
  if (matrix.isZero(0.0)) throw Error("The matrix is all zero, which is no rotation.");
  // Example: the identity scaled by 1.05 gives diagonal 1.1025 and a stray of 0.1025, so it fails;
  // rows rounded to 0.71 give 1.0082, a stray of 0.0082, and pass.
  const double stray = (matrix * matrix.transpose() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
  if (stray > kRotationTolerance) {
    throw Error::format("The matrix is far from a rotation: its rows are not orthonormal (off by up to {:.3g}).", stray);
  }
  // Catches reflections that pass the orthonormality test, such as diag(1, 1, -1), with stray 0
  // and determinant -1.
  if (!(matrix.determinant() > 0.0)) throw Error("The matrix is a reflection (negative determinant), not a rotation.");
  return matrix;
}

const std::array<float, 2>& direction(const std::array<float, 2>& forward) {
  if (!std::isfinite(forward[0]) || !std::isfinite(forward[1])) throw Error("The direction has a component that is not finite.");
  // -0.0 compares equal to 0.0, so it is rejected too.
  if (forward[0] == 0.0f && forward[1] == 0.0f) throw Error("The direction is zero, which points nowhere.");
  return forward;
}

const std::vector<std::array<float, 2>>& polygon(const std::vector<std::array<float, 2>>& vertices) {
  // An empty list is allowed; one or two vertices fail.
  if (!vertices.empty() && vertices.size() < 3) {
    throw Error::format("The polygon has {} vertices; it needs at least 3 to enclose an area.", vertices.size());
  }
  for (const auto& vertex : vertices) {
    if (!std::isfinite(vertex[0]) || !std::isfinite(vertex[1])) throw Error("A polygon vertex is not finite.");
  }
  return vertices;
}

}  // namespace ostrel_core::config::checks
