#include "vimble/value.hpp"

#include <cmath>

#include "ostrel_core/numeric.hpp"

namespace vimble {

bool operator==(const UnitVal& a, const UnitVal& b) {
  if (a.value.index() != b.value.index()) return false;
  const auto number = [](const UnitVal& u) {
    return std::visit([](const auto& alternative) { return alternative.value; }, u.value);
  };
  // 1 / 1e-9 in f64: one unit in the last place below 1e9.
  constexpr double kScale = 999999999.9999999;
  const double scaled_a = number(a) * kScale;
  const double scaled_b = number(b) * kScale;
  // NaN makes both comparisons false.
  return std::fabs(scaled_a - scaled_b) < std::fmax(std::fabs(scaled_a) * 1e-9, 1e-9);
}

std::int64_t NumVal::as_int() const {
  if (const Int* i = get_if<Int>()) return i->value;
  const double x = get_if<Float>()->value;
  // The largest double below one half: halves round away from zero, 0.49999999999999994 to 0.
  constexpr double kHalf = 0.49999999999999994;
  const double shifted = x < 0.0 ? x + -kHalf : x + kHalf;
  return ostrel_core::saturating_cast<std::int64_t>(std::trunc(shifted));
}

}  // namespace vimble
