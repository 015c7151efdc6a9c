/*
 * Converts double-precision pose parts into the float arrays the kernels take, refusing input that
 * cannot be used.
 */
#include "map/kernel_pose.hpp"

#include <cmath>

#include "ostrel_core/error.hpp"
#include "ostrel_core/numeric.hpp"

namespace ostrel_metal {

using ostrel_core::narrow_to_float;

std::array<float, 4> kernel_rotation(const types::Quaternion& q, std::string_view what) {
  const double norm = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  // A zero quaternion has norm 0 and is refused before any division; any NaN or infinite component
  // makes the norm non-finite.
  if (!std::isfinite(norm) || !(norm > 0.0)) {
    throw ostrel_core::Error::format("{}: the rotation ({}, {}, {}, {}) is not a finite, non-zero quaternion", what,
                                     q.w, q.x, q.y, q.z);
  }
  // Each component is divided in f64 before narrowing, with w last, e.g. identity (w=1) becomes
  // (0, 0, 0, 1).
  return {narrow_to_float(q.x / norm), narrow_to_float(q.y / norm), narrow_to_float(q.z / norm),
          narrow_to_float(q.w / norm)};
}

std::array<float, 3> kernel_translation(const std::array<double, 3>& t, std::string_view what) {
  const std::array<float, 3> result{narrow_to_float(t[0]), narrow_to_float(t[1]), narrow_to_float(t[2])};
  // The test runs on the f32 values, not on the doubles given.
  for (const float v : result) {
    if (!std::isfinite(v)) {
      throw ostrel_core::Error::format("{}: the translation ({}, {}, {}) is not finite", what, t[0], t[1], t[2]);
    }
  }
  return result;
}

}  // namespace ostrel_metal
