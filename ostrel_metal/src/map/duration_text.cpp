/*
 * Formats a nanosecond duration as text in the largest unit that leaves a whole part of at least
 * 1, with the remainder written as a decimal fraction without trailing zeros.
 */
#include "map/duration_text.hpp"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace ostrel_metal {
namespace {

std::string in_unit(std::uint64_t nanos, std::uint64_t unit, int fraction_digits, std::string_view suffix) {
  const std::uint64_t whole = nanos / unit;
  const std::uint64_t fraction = nanos % unit;
  if (fraction == 0) return fmt::format("{}{}", whole, suffix);
  // The fraction is padded to the unit's digit count and then its trailing zeros are cut. For
  // 12,500,000 ns, the fraction 500000 stays "500000" and becomes "5", giving "12.5ms".
  std::string digits = fmt::format("{:0{}}", fraction, fraction_digits);
  digits.erase(digits.find_last_not_of('0') + 1);
  return fmt::format("{}.{}{}", whole, digits, suffix);
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  // A negative duration is clamped to 0 and prints as "0ns".
  const std::uint64_t nanos = duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
  if (nanos >= 1'000'000'000) return in_unit(nanos, 1'000'000'000, 9, "s");
  if (nanos >= 1'000'000) return in_unit(nanos, 1'000'000, 6, "ms");
  if (nanos >= 1'000) return in_unit(nanos, 1'000, 3, "µs");
  return fmt::format("{}ns", nanos);
}

}  // namespace ostrel_metal
