#include "ostrel_core/imu_readings.hpp"

#include <cmath>

namespace ostrel_core {

ImuReadings classify_readings(const ImuMessage& sample) {
  bool in_range = true;
  for (int i = 0; i < 3; ++i) {
    const double rate = sample.angular_velocity[i];
    const double acceleration = sample.linear_acceleration[i];
    if (!std::isfinite(rate) || !std::isfinite(acceleration)) return ImuReadings::NotFinite;
    in_range = in_range && std::fabs(rate) <= kMaxAngularRate && std::fabs(acceleration) <= kMaxAcceleration;
  }
  return in_range ? ImuReadings::Usable : ImuReadings::OutOfRange;
}

}  // namespace ostrel_core
