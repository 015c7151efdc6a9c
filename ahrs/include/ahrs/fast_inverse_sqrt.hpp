#pragma once

#include <bit>
#include <cstdint>

namespace ahrs {

// Approximate 1/√s: one bit-level first guess refined by a single tuned Newton step (relative
// error about 1e-4). The filter normalises with this everywhere, so its results depend on
// these exact constants and this exact order of f32 operations.
constexpr float fast_inverse_sqrt(float s) {
  const std::int32_t bits = std::bit_cast<std::int32_t>(s);
  // The guess is integer arithmetic modulo 2^32 on the float's bits. Done in signed arithmetic
  // the subtraction overflows for inputs with the sign bit set (−0 and small negatives).
  const std::uint32_t guess = 0x5F1F1412u - static_cast<std::uint32_t>(bits >> 1);
  const float r0 = std::bit_cast<float>(guess);
  return r0 * (1.69000231f - 0.714158168f * s * r0 * r0);
}

}  // namespace ahrs
