#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>

namespace ostrel_core {

// Float to integer with saturation: NaN gives 0, values beyond the target's range (and the
// infinities) give its minimum or maximum, everything else truncates toward zero. A plain
// cast of such values is undefined behaviour.
template <std::integral Int, std::floating_point Float>
constexpr Int saturating_cast(Float value) {
  using limits = std::numeric_limits<Int>;
  if (std::isnan(value)) return 0;
  // The bounds are powers of two (or zero), so both are exact in any float type.
  constexpr long double lowest = static_cast<long double>(limits::min());
  constexpr long double past_max = static_cast<long double>(limits::max()) + 1.0L;
  const long double v = static_cast<long double>(value);
  if (v <= lowest) return limits::min();
  if (v >= past_max) return limits::max();
  return static_cast<Int>(value);
}

// f64 to f32 rounded to nearest as IEEE narrowing does: magnitudes beyond the f32 range
// become ±FLT_MAX or ±infinity, NaN stays NaN. A plain cast of such values is undefined.
// Defined here so that the per-point loops inline it.
inline float narrow_to_float(double value) {
  constexpr double max = std::numeric_limits<float>::max();
  // Half an ulp above FLT_MAX: from here on, round-to-nearest gives infinity.
  constexpr double overflow = max + 0x1p103;
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (value >= overflow) return std::numeric_limits<float>::infinity();
  if (value <= -overflow) return -std::numeric_limits<float>::infinity();
  if (value > max) return std::numeric_limits<float>::max();
  if (value < -max) return -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

// The shortest decimal text that reads back as the same double, always in positional
// notation (no exponent): 0.1 → "0.1", 1e21 → "1000000000000000000000", 1e-7 → "0.0000001".
// Integral values carry no fraction ("3"); NaN and the infinities are "NaN", "inf", "-inf".
std::string shortest_decimal(double value);
std::string shortest_decimal(float value);

}  // namespace ostrel_core
