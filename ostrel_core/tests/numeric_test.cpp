#include "ostrel_core/numeric.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ostrel_core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SaturatingCast, ClampsNaNInfinitiesAndOutOfRange) {
  EXPECT_EQ(saturating_cast<std::int32_t>(kNaN), 0);
  EXPECT_EQ(saturating_cast<std::int32_t>(kInf), INT32_MAX);
  EXPECT_EQ(saturating_cast<std::int32_t>(-kInf), INT32_MIN);
  EXPECT_EQ(saturating_cast<std::int32_t>(3e9), INT32_MAX);
  EXPECT_EQ(saturating_cast<std::int32_t>(-3e9), INT32_MIN);
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.0), INT32_MAX);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2147483648.0), INT32_MIN);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.7), -2);
  EXPECT_EQ(saturating_cast<std::int32_t>(2.7f), 2);
  EXPECT_EQ(saturating_cast<std::uint64_t>(-1.0), 0u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(1e30), UINT64_MAX);
  EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), INT64_MAX);
  EXPECT_EQ(saturating_cast<std::int64_t>(-9.3e18), INT64_MIN);
  EXPECT_EQ(saturating_cast<std::uint8_t>(300.0f), 255);
}

TEST(NarrowToFloat, RoundsLikeIeeeNarrowing) {
  constexpr double max = std::numeric_limits<float>::max();
  EXPECT_EQ(narrow_to_float(0.1), 0.1f);
  EXPECT_EQ(narrow_to_float(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_float(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_float(max + 0x1p100), std::numeric_limits<float>::max());
  EXPECT_EQ(narrow_to_float(max + 0x1p103), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_float(kInf), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(narrow_to_float(kNaN)));
}

TEST(ShortestDecimal, IsPositionalAndRoundTrips) {
  EXPECT_EQ(shortest_decimal(0.1), "0.1");
  EXPECT_EQ(shortest_decimal(3.0), "3");
  EXPECT_EQ(shortest_decimal(-0.0), "-0");
  EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(shortest_decimal(1e-7), "0.0000001");
  EXPECT_EQ(shortest_decimal(0.025400000000000002), "0.025400000000000002");
  EXPECT_EQ(shortest_decimal(kNaN), "NaN");
  EXPECT_EQ(shortest_decimal(kInf), "inf");
  EXPECT_EQ(shortest_decimal(-kInf), "-inf");
  EXPECT_EQ(shortest_decimal(0.1f), "0.1");
  EXPECT_EQ(shortest_decimal(std::numeric_limits<double>::denorm_min()).size(), 326u);
}

}  // namespace
}  // namespace ostrel_core
