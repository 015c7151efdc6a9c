/*
 * Fits a plane to a point set given by its count, mean, 3×3 covariance and that covariance's
 * eigenvalues. The eigenvalues are sorted and checked, the normal is the eigenvector of the
 * smallest one, and the plane is returned as a unit normal plus offset through the mean. Any
 * degenerate or non-finite step yields nullopt.
 */
#include "ostrel_core/plane_fit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ostrel_core {
namespace {

using Vector = std::array<float, 3>;

// Summed left to right: the order of the sums fixes the bits of every plane, and so of every
// registration result.
float dot(const Vector& a, const Vector& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vector cross(const Vector& a, const Vector& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

bool all_finite(const Vector& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

constexpr float kMinLargestEigenvalue = 1e-9f;
constexpr float kMinNormalLength = 1e-9f;

}  // namespace

std::optional<FittedPlane> fit_plane(std::uint64_t count, const std::array<float, 3>& mean,
                                     const std::array<float, 9>& cov, std::array<float, 3> eigenvalues,
                                     float flatness) {
  if (count < 3) return std::nullopt;
  if (!all_finite(eigenvalues)) return std::nullopt;
  // The bindings refer into the by-value copy, so sorting them reorders the local array and not
  // the caller's.
  auto& [l0, l1, l2] = eigenvalues;
  const auto order = [](float& a, float& b) {
    if (a > b) std::swap(a, b);
  };
  // Three compare-swaps sort ascending: (3,1,2) becomes (1,3,2), then (1,2,3), and the last swap
  // leaves it as is.
  order(l0, l1);
  order(l1, l2);
  order(l0, l1);
  // Written so that NaN rejects.
  if (!(l2 >= kMinLargestEigenvalue)) return std::nullopt;
  if (!is_flat(l0, l1, l2, flatness)) return std::nullopt;

  const Vector r0{cov[0] - l0, cov[1], cov[2]};
  const Vector r1{cov[3], cov[4] - l0, cov[5]};
  const Vector r2{cov[6], cov[7], cov[8] - l0};
  const Vector c01 = cross(r0, r1);
  const Vector c12 = cross(r1, r2);
  const Vector c20 = cross(r2, r0);
  const float m01 = dot(c01, c01);
  const float m12 = dot(c12, c12);
  const float m20 = dot(c20, c20);
  // The longest of the three cross products is taken, since two nearly parallel rows give a short,
  // badly conditioned one.
  const Vector& n = (m01 > m12 && m01 > m20) ? c01 : (m12 > m20 ? c12 : c20);
  const float length = std::sqrt(dot(n, n));
  // An overflowing length would scale the normal to zero.
  if (!(length >= kMinNormalLength) || !std::isfinite(length)) return std::nullopt;

  const Vector unit{n[0] / length, n[1] / length, n[2] / length};
  // d makes unit·p + d zero at p = mean, so the plane passes through the mean.
  const float d = -dot(unit, mean);
  if (!all_finite(unit) || !std::isfinite(d)) return std::nullopt;
  return FittedPlane{unit, d};
}

}  // namespace ostrel_core
