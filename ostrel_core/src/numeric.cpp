#include "ostrel_core/numeric.hpp"

#include <charconv>
#include <limits>

namespace ostrel_core {
namespace {

template <typename Float>
std::string shortest_decimal_impl(Float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

}  // namespace

float narrow_to_float(double value) {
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

std::string shortest_decimal(double value) { return shortest_decimal_impl(value); }
std::string shortest_decimal(float value) { return shortest_decimal_impl(value); }

}  // namespace ostrel_core
