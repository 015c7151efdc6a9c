/*
 * Converts SI-unit IMU readings for the fusion filter and back. Rates go from radians to degrees
 * per second, and accelerations go from m/s² to multiples of gravity_magnitude. The ROS getter
 * scales the filter's linear acceleration back to m/s².
 */
#include "tovara/imu/imu_madgwick.hpp"

#include "ostrel_core/numeric.hpp"

namespace tovara::imu {

namespace {
constexpr double kDegreesPerRadian = 57.29577951308232;

// Absurd readings narrow to ±FLT_MAX or ±inf instead of undefined behaviour; the filter then
// refuses the step.
ahrs::FusionVector narrowed(double x, double y, double z) {
  return {ostrel_core::narrow_to_float(x), ostrel_core::narrow_to_float(y), ostrel_core::narrow_to_float(z)};
}
}  // namespace

bool ImuMadgwick::update_no_magnetometer_ros(const std::array<double, 3>& gyro, const std::array<double, 3>& acc,
                                             float dt) {
  const ahrs::FusionVector gyroscope =
      narrowed(gyro[0] * kDegreesPerRadian, gyro[1] * kDegreesPerRadian, gyro[2] * kDegreesPerRadian);
  const ahrs::FusionVector accelerometer =
      narrowed(acc[0] / gravity_magnitude, acc[1] / gravity_magnitude, acc[2] / gravity_magnitude);
  // The filter's result is passed through unchanged.
  return ahrs.update_no_mag(gyroscope, accelerometer, dt);
}

std::array<double, 3> ImuMadgwick::get_linear_acceleration() const {
  const ahrs::FusionVector a = ahrs.linear_acceleration();
  return {static_cast<double>(a.x), static_cast<double>(a.y), static_cast<double>(a.z)};
}

std::array<double, 3> ImuMadgwick::get_linear_acceleration_ros() const {
  const std::array<double, 3> a = get_linear_acceleration();
  // For example, 0.5 g with a gravity_magnitude of 9.81 gives 4.905 m/s².
  return {gravity_magnitude * a[0], gravity_magnitude * a[1], gravity_magnitude * a[2]};
}

}  // namespace tovara::imu
