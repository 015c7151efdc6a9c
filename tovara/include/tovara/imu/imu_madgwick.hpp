#pragma once

#include <array>

#include "ahrs/fusion_ahrs.hpp"

namespace tovara::imu {

// The AHRS filter fed and read in SI units: rates in rad/s, accelerations in m/s².
struct ImuMadgwick {
  double gravity_magnitude = 9.81;  // m/s²
  ahrs::FusionAhrs ahrs;

  // Steps the filter with the gyroscope in degrees per second and the accelerometer in units
  // of gravity. False when the filter refused the step (non-finite input); nothing changed then.
  bool update_no_magnetometer_ros(const std::array<double, 3>& gyro, const std::array<double, 3>& acc, float dt);

  // The last accelerometer reading without gravity, in units of gravity, sensor frame.
  std::array<double, 3> get_linear_acceleration() const;
  // The same in m/s².
  std::array<double, 3> get_linear_acceleration_ros() const;
};

}  // namespace tovara::imu
