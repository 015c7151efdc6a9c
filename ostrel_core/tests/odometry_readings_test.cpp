/*
 * Table-driven check of classify_readings, which sorts an odometry message's linear and angular
 * velocity axes into Usable, OutOfRange or NotFinite. The cases cover a message at rest, values at
 * and just past each bound, and NaN or infinite axes.
 */
#include "ostrel_core/odometry_readings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace ostrel_core {
namespace {

// The bounds hold per axis and include their own value; a NaN or an infinity anywhere, in the
// linear or the angular velocity, is not finite whatever the other axes hold.
TEST(OdometryReadings, EachAxisIsJudgedAgainstItsBoundIncluded) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // nextafter toward infinity gives the smallest double above the bound, the first value that must
  // be refused.
  const double beyond_speed = std::nextafter(kMaxOdometrySpeed, inf);
  const double beyond_rate = std::nextafter(kMaxOdometryTurnRate, inf);
  struct Case {
    const char* name;
    std::array<double, 3> linear;
    std::array<double, 3> angular;
    OdometryReadings expected;
  };
  // The bounds are on magnitude: a negative axis at the bound is Usable, and one just past it is
  // OutOfRange. The last case shows that NotFinite wins when both faults occur in one message.
  const Case cases[] = {
      {"at rest", {0, 0, 0}, {0, 0, 0}, OdometryReadings::Usable},
      {"a car at speed, turning", {30.0, -0.5, 0.1}, {0.0, 0.0, 0.8}, OdometryReadings::Usable},
      {"speed at the bound", {0, -kMaxOdometrySpeed, 0}, {0, 0, 0}, OdometryReadings::Usable},
      {"turn rate at the bound", {0, 0, 0}, {0, 0, kMaxOdometryTurnRate}, OdometryReadings::Usable},
      {"speed just beyond", {0, 0, -beyond_speed}, {0, 0, 0}, OdometryReadings::OutOfRange},
      {"turn rate just beyond", {0, 0, 0}, {beyond_rate, 0, 0}, OdometryReadings::OutOfRange},
      {"1e300 m/s", {1e300, 0, 0}, {0, 0, 0}, OdometryReadings::OutOfRange},
      {"NaN speed", {1.0, nan, 0}, {0, 0, 0}, OdometryReadings::NotFinite},
      {"infinite turn rate", {1.0, 0, 0}, {0, 0, -inf}, OdometryReadings::NotFinite},
      {"NaN next to an out-of-range axis", {1e300, 0, 0}, {0, nan, 0}, OdometryReadings::NotFinite},
  };
  for (const Case& c : cases) {
    // Fields other than the two velocity arrays keep their defaults.
    OdometryMessage sample;
    sample.linear_velocity = c.linear;
    sample.angular_velocity = c.angular;
    EXPECT_EQ(classify_readings(sample), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ostrel_core
