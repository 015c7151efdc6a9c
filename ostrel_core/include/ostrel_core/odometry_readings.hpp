#pragma once

#include "ostrel_core/imu_readings.hpp"
#include "ostrel_core/messages.hpp"

// Which wheel-odometry samples carry a twist that a real vehicle can have.
namespace ostrel_core {

// Twice the top speed of the fastest race cars (about 100 m/s) and far beyond any robot or road
// vehicle: a linear velocity past this is a glitch of the odometry or its driver, or a wrong
// unit, and one such sample fused into the filter moves the pose by metres or more for good.
inline constexpr double kMaxOdometrySpeed = 200.0;  // m/s per axis
// A wheeled vehicle turns far slower than an IMU can measure: the IMU's bound serves.
inline constexpr double kMaxOdometryTurnRate = kMaxAngularRate;  // rad/s per axis

using OdometryReadings = Readings;

// Against kMaxOdometrySpeed and kMaxOdometryTurnRate.
OdometryReadings classify_readings(const OdometryMessage& sample);

}  // namespace ostrel_core
