#include "ostrel_core/symmetric_eigen_3x3.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel_core {

std::array<float, 3> symmetric_eigen_3x3(const std::array<float, 9>& m) {
  const float tr = m[0] + m[4] + m[8];
  const float c = m[0] * m[4] + m[0] * m[8] + m[4] * m[8] - (m[3] * m[3] + m[6] * m[6] + m[7] * m[7]);
  const float det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                    m[2] * (m[3] * m[7] - m[4] * m[6]);
  const float p = (3.0f * c - tr * tr) / 3.0f;
  if (std::isnan(p)) {
    // A NaN entry must not come out as a finite (isotropic) answer.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return {nan, nan, nan};
  }
  float theta = 0.0f;
  // p is mathematically ≤ 0 for a symmetric matrix; rounding can push it above zero, where
  // the square roots below would give NaN.
  if (!(std::fabs(p) < 1e-6f) && p < 0.0f) {
    const float q = (-2.0f * tr * tr * tr + 9.0f * tr * c - 27.0f * det) / 27.0f;
    float r = (-q / 2.0f) / std::sqrt(-p * p * p / 27.0f);
    r = std::clamp(r, -1.0f, 1.0f);
    theta = std::acos(r);
  }
  const float s = 2.0f * std::sqrt(std::max(0.0f, -p / 3.0f));
  const float shift = tr / 3.0f;
  return {s * std::cos(theta / 3.0f) + shift, s * std::cos((theta + 6.2831855f) / 3.0f) + shift,
          s * std::cos((theta + 12.566371f) / 3.0f) + shift};
}

}  // namespace ostrel_core
