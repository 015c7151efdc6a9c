#pragma once

#include <array>
#include <optional>

#include "ostrel_core/parameters.hpp"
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

// The filter's report of one moment: the state summary and both covariances, read together.
struct StateReport {
  ImuEkfPrediction state;
  std::array<double, 36> pose_covariance{};
  std::array<double, 36> twist_covariance{};
};

// The report of the start of a run, before any IMU sample has moved the filter: the initial
// alignment's pose and covariance, zero velocity and no rate (the run starts at rest), zero
// biases. It depends on the configuration alone, never on the initial IMU samples nor on when
// they arrive, so a frame answered with it gets the same result in every run of the same input.
// Nothing when the alignment refuses the extrinsics (logged).
std::optional<StateReport> initial_state_report(const imu::ImuProcessing& imu,
                                                const ostrel_core::RigidPose& base_to_lidar);

// The velocity of the base origin in the world frame, m/s. The filter estimates the IMU's
// velocity; a point at the lever r from the IMU moves with it plus ω × r, ω the bias-corrected
// body rate. r is the base origin in IMU coordinates, placed through the state's own
// lidar-to-IMU estimate and `base_to_lidar` (the lidar's pose in the base frame), as the wheel
// corrections place the base point.
std::array<double, 3> base_origin_velocity(const ImuEkfPrediction& state, const ostrel_core::RigidPose& base_to_lidar);

}  // namespace ostrel_reg
