#pragma once

#include <array>

namespace ostrel_reg {

// The state summary the estimator reports. Quaternions are stored (x, y, z, w).
struct ImuEkfPrediction {
  std::array<double, 4> rotation{0.0, 0.0, 0.0, 1.0};  // IMU orientation in the world frame
  std::array<double, 3> position{};                    // IMU position in the world frame, m
  std::array<double, 3> velocity{};                    // world frame, m/s
  // The last body rate kept by the IMU processing: angular velocity minus gyroscope bias, rad/s.
  std::array<double, 3> angular_velocity{};
  std::array<double, 4> lidar_to_imu_rotation{0.0, 0.0, 0.0, 1.0};
  std::array<double, 3> lidar_to_imu_translation{};  // m
  std::array<double, 3> accelerometer_bias{};
  std::array<double, 3> gyroscope_bias{};

  friend bool operator==(const ImuEkfPrediction&, const ImuEkfPrediction&) = default;
};

}  // namespace ostrel_reg
