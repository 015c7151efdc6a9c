#include "quarn/cell.hpp"

#include <cmath>

#include "ostrel_core/numeric.hpp"

namespace quarn {
namespace {

std::uint32_t as_unsigned(std::int32_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace

std::int32_t round_to_cell(float scaled) {
  // 0.49999997 is the largest f32 below one half: adding 0.5 itself would carry values
  // just below a half over to the next integer.
  const float shifted = scaled + std::copysign(0.49999997f, scaled);
  return ostrel_core::saturating_cast<std::int32_t>(shifted);
}

Cell cell_of(const Eigen::Vector3f& point, float inv_resolution) {
  return {round_to_cell(point.x() * inv_resolution), round_to_cell(point.y() * inv_resolution),
          round_to_cell(point.z() * inv_resolution)};
}

std::uint32_t cell_key(const Cell& cell) {
  return as_unsigned(cell[0]) * 73856093u + as_unsigned(cell[1]) * 19349663u + as_unsigned(cell[2]) * 83492791u;
}

std::int32_t sort_key(const Cell& cell) {
  // C++ integer division truncates, so the remainder keeps the sign of the key.
  return static_cast<std::int32_t>(cell_key(cell)) % 116881;
}

Cell offset_cell(const Cell& cell, const Cell& delta) {
  Cell out;
  for (int axis = 0; axis < 3; ++axis) {
    out[axis] = static_cast<std::int32_t>(as_unsigned(cell[axis]) + as_unsigned(delta[axis]));
  }
  return out;
}

}  // namespace quarn
