/*
 * Single-precision 3-vectors with component-wise sum, difference and scaling, dot and cross
 * products, zero and finiteness tests, and an approximate normalisation; each result is a fixed
 * left-to-right sequence of f32 operations.
 */
#pragma once

#include <cmath>

#include "ahrs/fast_inverse_sqrt.hpp"

namespace ahrs {

// A 3-vector in single precision. Every operation spells out its order of f32 operations,
// because the filter's results are defined by it.
struct FusionVector {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  friend constexpr bool operator==(const FusionVector&, const FusionVector&) = default;
};

constexpr FusionVector operator+(FusionVector a, FusionVector b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr FusionVector operator-(FusionVector a, FusionVector b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
constexpr FusionVector operator*(FusionVector v, float s) { return {v.x * s, v.y * s, v.z * s}; }

constexpr float dot(FusionVector a, FusionVector b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

constexpr FusionVector cross(FusionVector a, FusionVector b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

constexpr float sum_of_squares(FusionVector v) { return v.x * v.x + v.y * v.y + v.z * v.z; }

// Compares with 0.0f, so components of −0.0f count as zero too.
constexpr bool is_zero(FusionVector v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }

inline bool is_finite(FusionVector v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The length comes out only near 1, within the error of fast_inverse_sqrt; step checks is_zero
// before normalising the accelerometer reading.
constexpr FusionVector normalised(FusionVector v) { return v * fast_inverse_sqrt(sum_of_squares(v)); }

}  // namespace ahrs
