/*
 * Parses a decimal string into a double in two passes. First decimal_shape checks the unsigned
 * text against the strict syntax and records its integer digits, fraction digits and exponent.
 * Then std::from_chars does the conversion itself. The words inf, infinity and nan are matched in
 * any letter case before the shape check. When from_chars reports the value out of range,
 * overflows uses the recorded shape to choose infinity or zero. The sign removed at the start is
 * applied last.
 */
#include "decimal.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace gyrotrim {
namespace {

// Only ASCII digits count, so a digit from another script fails the shape check.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view word) {
  // The sizes are compared first because this form of std::equal reads as many characters of word
  // as text has.
  return text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
           // Only the text side is lowercased, so word must be passed in lowercase. The unsigned
           // char cast keeps bytes above 127 valid arguments for std::tolower.
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The views point into the caller's text, so a shape is only valid while that text lives.
struct DecimalShape {
  std::string_view integer_digits;
  std::string_view fraction_digits;
  std::int64_t exponent = 0;  // saturated far beyond any double's range
};

// Expects the text with its sign already removed. For "+-1" the caller strips the plus, and the
// minus left here is neither a digit nor a point, so the result is nullopt.
std::optional<DecimalShape> decimal_shape(std::string_view unsigned_text) {
  DecimalShape shape;
  std::size_t i = 0;
  // Advances the shared index i past a run of digits and returns that run, which may be empty.
  const auto take_digits = [&] {
    const std::size_t start = i;
    while (i < unsigned_text.size() && is_digit(unsigned_text[i])) ++i;
    return unsigned_text.substr(start, i - start);
  };
  shape.integer_digits = take_digits();
  if (i < unsigned_text.size() && unsigned_text[i] == '.') {
    ++i;
    shape.fraction_digits = take_digits();
  }
  // A lone point or a leading exponent, as in "." or "e5", has no digits at all.
  if (shape.integer_digits.empty() && shape.fraction_digits.empty()) return std::nullopt;
  if (i < unsigned_text.size() && (unsigned_text[i] == 'e' || unsigned_text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < unsigned_text.size() && (unsigned_text[i] == '+' || unsigned_text[i] == '-')) {
      negative = unsigned_text[i] == '-';
      ++i;
    }
    const std::string_view exponent_digits = take_digits();
    if (exponent_digits.empty()) return std::nullopt;
    constexpr std::int64_t kSaturation = 1'000'000'000;
    std::int64_t magnitude = 0;
    // Each step stays at or below 10'000'000'009, so the magnitude cannot overflow. For
    // "0e999999999999" it stops at 1'000'000'000.
    for (const char c : exponent_digits) magnitude = std::min(kSaturation, magnitude * 10 + (c - '0'));
    shape.exponent = negative ? -magnitude : magnitude;
  }
  // Anything left over rejects the text: "1e5.0" stops at the second point, and "1 " stops at the
  // blank.
  if (i != unsigned_text.size()) return std::nullopt;
  return shape;
}

// Whether a non-zero decimal that the conversion reported out of range lies above the double
// range (rather than below it): its leading digit's power of ten is positive.
bool overflows(const DecimalShape& shape) {
  const std::size_t first_integer = shape.integer_digits.find_first_not_of('0');
  if (first_integer != std::string_view::npos) {
    // This is the power of the leading non-zero digit. For "00123" the first non-zero is at index
    // 2, so 5 - 2 - 1 = 2. For "1e400" the test is 0 + 400 > 0, which means overflow.
    const auto power = static_cast<std::int64_t>(shape.integer_digits.size() - first_integer - 1);
    return power + shape.exponent > 0;
  }
  const std::size_t first_fraction = shape.fraction_digits.find_first_not_of('0');
  // A first non-zero fraction digit at index p stands for 10^-(p+1). For "0.001" p is 2, so the
  // power is -3.
  const auto power = -static_cast<std::int64_t>(first_fraction + 1);
  return power + shape.exponent > 0;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  std::string_view unsigned_text = text;
  // Only one sign is removed here, because std::from_chars does not accept a leading plus. A
  // second sign, as in "--1", then fails the shape check.
  if (!unsigned_text.empty() && (unsigned_text.front() == '+' || unsigned_text.front() == '-')) {
    negative = unsigned_text.front() == '-';
    unsigned_text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;

  if (equals_ignoring_case(unsigned_text, "inf") || equals_ignoring_case(unsigned_text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(unsigned_text, "nan")) {
    // std::copysign sets the NaN's sign bit from the parsed sign, so "-NaN" gives a negative NaN.
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  }

  // The shape check is what refuses forms that from_chars alone would take, such as "nan(1)" or
  // the unsigned "infin".
  const std::optional<DecimalShape> shape = decimal_shape(unsigned_text);
  if (!shape) return std::nullopt;

  double value = 0.0;
  const auto [end, error] =
      std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  // from_chars leaves value unchanged on this error, so the shape decides the result. Too large
  // gives infinity, too small gives zero.
  if (error == std::errc::result_out_of_range) {
    value = overflows(*shape) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc{} || end != unsigned_text.data() + unsigned_text.size()) {
    return std::nullopt;
  }
  // The sign is applied after any underflow, so "-1e-400" yields -0.0.
  return negative ? -value : value;
}

}  // namespace gyrotrim
