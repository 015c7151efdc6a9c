/*
 * Sorts an IMU sample into usable, out of range or not finite by checking each of its three
 * angular-rate and three acceleration axes against a fixed bound.
 */
#include "ostrel_core/imu_readings.hpp"

#include <cmath>

namespace ostrel_core {

Readings classify_axes(const std::array<double, 3>& first, double first_bound, const std::array<double, 3>& second,
                       double second_bound) {
  bool in_range = true;
  for (int i = 0; i < 3; ++i) {
    // A non-finite axis decides at once, even when an earlier axis was already out of range.
    if (!std::isfinite(first[i]) || !std::isfinite(second[i])) return Readings::NotFinite;
    in_range = in_range && std::fabs(first[i]) <= first_bound && std::fabs(second[i]) <= second_bound;
  }
  return in_range ? Readings::Usable : Readings::OutOfRange;
}

ImuReadings classify_readings(const ImuMessage& sample) {
  return classify_axes(sample.angular_velocity, kMaxAngularRate, sample.linear_acceleration, kMaxAcceleration);
}

}  // namespace ostrel_core
