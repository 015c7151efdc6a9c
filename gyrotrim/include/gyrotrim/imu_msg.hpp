#pragma once

#include <array>

namespace gyrotrim {

// The calibration's IMU sample: orientation and covariances are carried but never read.
struct ImuMsg {
  std::array<double, 4> orientation{};
  std::array<double, 9> orientation_covariance{};
  std::array<double, 3> angular_velocity{};  // rad/s
  std::array<double, 9> angular_velocity_covariance{};
  std::array<double, 3> linear_acceleration{};  // m/s²
  std::array<double, 9> linear_acceleration_covariance{};

  ImuMsg() = default;
  ImuMsg(const std::array<double, 3>& linear_acceleration, const std::array<double, 3>& angular_velocity)
      : angular_velocity(angular_velocity), linear_acceleration(linear_acceleration) {}

  friend bool operator==(const ImuMsg&, const ImuMsg&) = default;
};

}  // namespace gyrotrim
