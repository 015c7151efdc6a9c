/*
 * Predicts the vehicle base origin's velocity from the filter state and a gyroscope reading, with
 * its Jacobian over the error state, for use as a measurement model; the base origin moves with
 * the IMU plus the turn rate crossed with the lever to it.
 */
#include "ostrel_reg/iekf/base_velocity.hpp"

#include <Eigen/Geometry>

#include "ostrel_core/rotation.hpp"
#include "vehicle_frames.hpp"

namespace ostrel_reg::iekf {

namespace rot = ostrel_core::rotation;
using namespace error_index;

BaseVelocity predict_base_velocity(const Iekf& filter, const Eigen::Vector3d& measured_rate) {
  const VehicleFrames f = vehicle_frames(filter);
  const Eigen::Vector3d lever = f.base_origin_in_imu(filter.state);
  // Bias-corrected body rate, the ω of ω × lever.
  const Eigen::Vector3d rate = measured_rate - filter.state.gyro_bias;
  const Eigen::Vector3d imu_velocity = f.r.transpose() * filter.state.vel;  // IMU axes
  const Eigen::Matrix3d to_base = f.m.transpose();

  BaseVelocity out;
  out.velocity = to_base * (imu_velocity + rate.cross(lever));
  // Only velocity, rotation and gyroscope-bias columns are filled; every other error state leaves
  // the prediction unchanged.
  out.jacobian.setZero();
  out.jacobian.block<3, 3>(0, kVel) = to_base * f.r.transpose();
  // R ← R·Exp(δθ) turns Rᵀ·vel into Rᵀ·vel + (Rᵀ·vel) × δθ.
  out.jacobian.block<3, 3>(0, kRot) = to_base * rot::skew_symmetric(imu_velocity);
  // ω = reading − bias: ∂(ω × r)/∂bias = r × (·).
  out.jacobian.block<3, 3>(0, kGyroBias) = to_base * rot::skew_symmetric(lever);
  return out;
}

}  // namespace ostrel_reg::iekf
