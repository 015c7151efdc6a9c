/*
 * Tests parse_decimal. Accepted texts must give the expected double bit for bit, which checks
 * rounding, overflow to infinity, underflow to zero and the smallest subnormal. Rejected texts
 * must give nullopt.
 */
#include "decimal.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace gyrotrim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Valid {
  const char* text;
  double value;
};

TEST(ParseDecimal, AcceptsStandardSyntax) {
  const Valid cases[] = {
      {"1", 1.0},           {"-0.02", -0.02},  {"+1.5", 1.5},        {".5", 0.5},
      {"5.", 5.0},          {"1e3", 1000.0},   {"1E-3", 0.001},      {"2.5e+2", 250.0},
      {"007", 7.0},         {"1e400", kInf},   {"-1e400", -kInf},    {"1e-400", 0.0},
      {"0e999999999999", 0.0}, {"100000000000000000000000e-30", 1e-7},
      {"inf", kInf},        {"-Infinity", -kInf}, {"+INF", kInf},
      {"0.30000000000000004", 0.30000000000000004},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
  };
  for (const Valid& c : cases) {
    const std::optional<double> parsed = parse_decimal(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    // Comparing bit patterns tells +0 from −0 and catches a result that is off by one unit in the
    // last place, where a == comparison of doubles could not.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*parsed), std::bit_cast<std::uint64_t>(c.value)) << c.text;
  }
  // The sign of a negative value that underflows to zero is kept.
  EXPECT_TRUE(std::signbit(*parse_decimal("-1e-400")));
  EXPECT_TRUE(std::isnan(*parse_decimal("nan")));
  EXPECT_TRUE(std::isnan(*parse_decimal("-NaN")));
}

TEST(ParseDecimal, RejectsEverythingElse) {
  // The rejected texts cover empty and sign-only text, missing digits, blanks, a trailing bracket,
  // hexadecimal, a decimal comma, a NaN payload, doubled signs and a non-ASCII digit.
  for (const char* text : {"", "+", "-", ".", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "1]", "0x10", "1,5",
                           "nan(1)", "infin", "--1", "+-1", "1e5.0", "١"}) {
    EXPECT_FALSE(parse_decimal(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace gyrotrim
