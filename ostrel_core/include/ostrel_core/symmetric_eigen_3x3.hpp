#pragma once

#include <array>

namespace ostrel_core {

// Closed-form eigenvalues of a symmetric 3×3 matrix (row-major), trigonometric method in
// f32. Returned unsorted, in the order (largest, smallest, middle). A matrix whose
// discriminant p rounds to a small positive value is treated as isotropic instead of
// producing NaN.
std::array<float, 3> symmetric_eigen_3x3(const std::array<float, 9>& m);

}  // namespace ostrel_core
