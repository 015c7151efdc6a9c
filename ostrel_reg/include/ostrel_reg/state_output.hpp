#pragma once

#include <array>

#include "ostrel_reg/iekf/iekf.hpp"
#include "ostrel_reg/imu/imu_processing.hpp"
#include "ostrel_reg/imu_ekf_prediction.hpp"

// What the estimator reports: the state summary and the covariances of a result. All read
// only; callers hold the registration-state lock.
namespace ostrel_reg {

// The filter state condensed: both rotations re-orthonormalised (nearest rotation, then the
// trace method), the angular velocity from the IMU processing's last body rate. An IMU
// rotation that fails the unit check is a broken invariant listing the seven pose values.
ImuEkfPrediction get_state(const iekf::Iekf& filter, const imu::ImuProcessing& imu);

struct OdometryCovariances {
  // Row-major 6×6 over position then rotation, the rotation error turned into the world frame.
  std::array<double, 36> pose{};
  // Row-major 3×3: the world-frame velocity error expressed in the body frame.
  std::array<double, 9> body_velocity{};
};

OdometryCovariances get_odometry_covariances(const iekf::Iekf& filter);

// Row-major 6×6 over linear then angular velocity: Rᵀ·P_vv·R and the sum of the gyroscope-bias
// and gyroscope-noise covariances; the off-diagonal blocks are zero.
std::array<double, 36> get_twist_covariance_6x6(const iekf::Iekf& filter, const imu::ImuProcessing& imu);

}  // namespace ostrel_reg
