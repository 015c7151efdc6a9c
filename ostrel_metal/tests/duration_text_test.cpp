/*
 * Checks that `duration_text` writes a duration in the largest unit whose value is at least one,
 * with the fraction's trailing zeros dropped.
 */
#include <gtest/gtest.h>

#include "map/duration_text.hpp"

namespace ostrel_metal {
namespace {

TEST(DurationText, LargestUnitAtLeastOneWithoutTrailingZeros) {
  using std::chrono::nanoseconds;
  struct Case {
    long long nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "0ns"},           {999, "999ns"},          {1000, "1µs"},
      {1500, "1.5µs"},      {12'500'000, "12.5ms"}, {1'234'567, "1.234567ms"},
      {3'000'000'000, "3s"}, {1'500'000'001, "1.500000001s"},
  };
  // For example, 1'234'567 ns is 1.234567 ms, and 12'500'000 ns becomes "12.5ms" rather than
  // "12.500000ms". Values below 1000 stay in whole nanoseconds.
  for (const Case& c : cases) EXPECT_EQ(duration_text(nanoseconds(c.nanos)), c.text) << c.nanos;
}

}  // namespace
}  // namespace ostrel_metal
