#pragma once

#include <array>

#include "ahrs/vector.hpp"

namespace ahrs {

// A 3×3 matrix in single precision, stored row by row.
struct FusionMatrix {
  std::array<float, 9> values{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};

  static constexpr FusionMatrix identity() { return {}; }
  constexpr float operator()(int row, int column) const { return values[row * 3 + column]; }

  friend constexpr bool operator==(const FusionMatrix&, const FusionMatrix&) = default;
};

// m · v, each row summed left to right.
constexpr FusionVector operator*(const FusionMatrix& m, FusionVector v) {
  return {m(0, 0) * v.x + m(0, 1) * v.y + m(0, 2) * v.z,
          m(1, 0) * v.x + m(1, 1) * v.y + m(1, 2) * v.z,
          m(2, 0) * v.x + m(2, 1) * v.y + m(2, 2) * v.z};
}

}  // namespace ahrs
