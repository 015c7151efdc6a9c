#include "ostrel_core/odometry_readings.hpp"

#include <cmath>

namespace ostrel_core {

OdometryReadings classify_readings(const OdometryMessage& sample) {
  bool in_range = true;
  for (int i = 0; i < 3; ++i) {
    const double speed = sample.linear_velocity[i];
    const double rate = sample.angular_velocity[i];
    if (!std::isfinite(speed) || !std::isfinite(rate)) return OdometryReadings::NotFinite;
    in_range = in_range && std::fabs(speed) <= kMaxOdometrySpeed && std::fabs(rate) <= kMaxOdometryTurnRate;
  }
  return in_range ? OdometryReadings::Usable : OdometryReadings::OutOfRange;
}

}  // namespace ostrel_core
