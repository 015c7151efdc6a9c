/*
 * Computes the plane-fit buffer room in single precision: 1000 points give 1700.
 */
#include "registration/plane_capacity.hpp"

#include <cmath>

#include "ostrel_core/numeric.hpp"

namespace ostrel_reg::registration {

std::size_t plane_capacity(std::size_t n) {
  const float scaled = static_cast<float>(n) * 1.7f;
  return ostrel_core::saturating_cast<std::size_t>(std::ceil(scaled));
}

}  // namespace ostrel_reg::registration
