#include "ostrel_core/numeric.hpp"

#include <charconv>
#include <string_view>
#include <limits>

namespace ostrel_core {
namespace {

// The shortest digits that read back to the value, laid out positionally. Fixed-format
// to_chars is not enough: above 2^53 it spells out the exact binary value (1e23 would be
// "99999999999999991611392"), which is not the shortest decimal that reads back.
template <typename Float>
std::string shortest_decimal_impl(Float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));

  const bool negative = text.front() == '-';
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // The value is 0.d1d2d3... × 10^(exponent + 1).
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string shortest_decimal(double value) { return shortest_decimal_impl(value); }
std::string shortest_decimal(float value) { return shortest_decimal_impl(value); }

}  // namespace ostrel_core
