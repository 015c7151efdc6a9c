#include "ostrel_core/messages.hpp"

#include <cmath>
#include <limits>

namespace ostrel_core {

std::optional<Stamp> stamp_after(std::int32_t sec, std::uint32_t nanosec, double offset) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  // Beyond 2^31 s no stamp can come out; the bound also keeps the sum below in range.
  if (!std::isfinite(offset) || std::fabs(offset) > 4.0e9) return std::nullopt;
  const std::int64_t total =
      std::int64_t{sec} * kNanosPerSecond + std::int64_t{nanosec} + std::llround(offset * 1e9);
  std::int64_t whole = total / kNanosPerSecond;
  std::int64_t rest = total % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    whole -= 1;
  }
  if (whole < std::numeric_limits<std::int32_t>::min() || whole > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return Stamp{static_cast<std::int32_t>(whole), static_cast<std::uint32_t>(rest)};
}

}  // namespace ostrel_core
