/*
 * Classifies an odometry sample's linear and angular velocity against the fixed maximum speed and
 * turn rate.
 */
#include "ostrel_core/odometry_readings.hpp"

namespace ostrel_core {

OdometryReadings classify_readings(const OdometryMessage& sample) {
  return classify_axes(sample.linear_velocity, kMaxOdometrySpeed, sample.angular_velocity, kMaxOdometryTurnRate);
}

}  // namespace ostrel_core
