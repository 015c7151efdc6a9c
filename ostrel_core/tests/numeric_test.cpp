/*
 * Checks three conversions: saturating_cast from floating point to integers, narrow_to_float from
 * double to float, and shortest_decimal, which prints a value in positional notation, with no
 * exponent, as digits that read back to the same value. Fixed cases pin the edges: NaN,
 * infinities, range limits, ties and subnormals. A pseudo-random sweep over raw bit patterns then
 * checks the round trip through strtod.
 */
#include "ostrel_core/numeric.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <bit>
#include <cstdlib>
#include <limits>
#include <string>

namespace ostrel_core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SaturatingCast, ClampsNaNInfinitiesAndOutOfRange) {
  // NaN maps to 0, and infinities and values past either end clamp to the target's limits.
  // In-range values truncate toward zero, as -2.7 giving -2 shows.
  EXPECT_EQ(saturating_cast<std::int32_t>(kNaN), 0);
  EXPECT_EQ(saturating_cast<std::int32_t>(kInf), INT32_MAX);
  EXPECT_EQ(saturating_cast<std::int32_t>(-kInf), INT32_MIN);
  EXPECT_EQ(saturating_cast<std::int32_t>(3e9), INT32_MAX);
  EXPECT_EQ(saturating_cast<std::int32_t>(-3e9), INT32_MIN);
  // The int32 limits themselves are exact in a double and must land on INT32_MAX and INT32_MIN.
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.0), INT32_MAX);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2147483648.0), INT32_MIN);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.7), -2);
  EXPECT_EQ(saturating_cast<std::int32_t>(2.7f), 2);
  EXPECT_EQ(saturating_cast<std::uint64_t>(-1.0), 0u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(1e30), UINT64_MAX);
  // 9.3e18 lies just past INT64_MAX, which is about 9.22e18.
  EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), INT64_MAX);
  EXPECT_EQ(saturating_cast<std::int64_t>(-9.3e18), INT64_MIN);
  EXPECT_EQ(saturating_cast<std::uint8_t>(300.0f), 255);
}

TEST(NarrowToFloat, RoundsLikeIeeeNarrowing) {
  constexpr double max = std::numeric_limits<float>::max();
  EXPECT_EQ(narrow_to_float(0.1), 0.1f);
  EXPECT_EQ(narrow_to_float(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_float(-1e300), -std::numeric_limits<float>::infinity());
  // Near FLT_MAX floats are 2^104 apart, so halfway to the next step is max + 2^103. So max +
  // 2^100 rounds down to max, while the exact tie rounds to even, away from max's odd mantissa,
  // and so overflows to infinity.
  EXPECT_EQ(narrow_to_float(max + 0x1p100), std::numeric_limits<float>::max());
  EXPECT_EQ(narrow_to_float(max + 0x1p103), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_float(kInf), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(narrow_to_float(kNaN)));
}

TEST(ShortestDecimal, IsPositionalAndRoundTrips) {
  EXPECT_EQ(shortest_decimal(0.1), "0.1");
  EXPECT_EQ(shortest_decimal(3.0), "3");
  EXPECT_EQ(shortest_decimal(-0.0), "-0");
  // Large and small magnitudes stay positional: 1e21 prints all 22 digits, and 1e-7 prints its
  // leading zeros.
  EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(shortest_decimal(1e-7), "0.0000001");
  EXPECT_EQ(shortest_decimal(0.025400000000000002), "0.025400000000000002");
  EXPECT_EQ(shortest_decimal(kNaN), "NaN");
  EXPECT_EQ(shortest_decimal(kInf), "inf");
  EXPECT_EQ(shortest_decimal(-kInf), "-inf");
  // A float prints by its own shortest digits, not by those of its widened double value.
  EXPECT_EQ(shortest_decimal(0.1f), "0.1");
  // The smallest subnormal reads back from the single digit 5 in the 324th decimal place, so 323
  // zeros precede it.
  EXPECT_EQ(shortest_decimal(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(shortest_decimal(1e23), "100000000000000000000000");
  EXPECT_EQ(shortest_decimal(-1.5e300), "-15" + std::string(299, '0'));
  // The literal 2^53 + 1 is not representable and rounds to 2^53, which is what prints.
  EXPECT_EQ(shortest_decimal(9007199254740993.0), "9007199254740992");
  EXPECT_EQ(shortest_decimal(123.456), "123.456");
  EXPECT_EQ(shortest_decimal(0.0), "0");
  EXPECT_EQ(shortest_decimal(16777216.0f), "16777216");
  EXPECT_EQ(shortest_decimal(1e10f), "10000000000");
}

TEST(ShortestDecimal, ReadsBackToTheSameValue) {
  // This is an xorshift generator, whose state must be nonzero because a zero state stays zero.
  // Each state's bits are reinterpreted as a double, so every exponent, subnormals included, can
  // come up.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double value = std::bit_cast<double>(state);
    // NaN never compares equal to itself, so non-finite values are left to the fixed cases.
    if (!std::isfinite(value)) continue;
    const std::string text = shortest_decimal(value);
    // strtod must give back the identical double; the failing text is printed, and the loop stops
    // at the first mismatch.
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

}  // namespace
}  // namespace ostrel_core
