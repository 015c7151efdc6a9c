#pragma once

#include <cmath>

#include <Eigen/Core>

namespace ostrel_reg::registration {

// A plane whose normal leans less than this from the vertical lies flat (about 45°): floor,
// ceiling, ground. Points on it agree with a scan placed anywhere over it; walls and objects
// fix the place.
inline constexpr double kFlat = 0.7;

// Whether a plane of `normal` lies flat; `up` is the vertical (unit, world frame).
inline bool lies_flat(const Eigen::Vector3d& normal, const Eigen::Vector3d& up) {
  return !(std::fabs(up.dot(normal)) < kFlat);
}

}  // namespace ostrel_reg::registration
