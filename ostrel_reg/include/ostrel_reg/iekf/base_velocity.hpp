#pragma once

#include <Eigen/Core>

#include "ostrel_reg/iekf/iekf.hpp"

namespace ostrel_reg::iekf {

// What wheel odometry measures, predicted from the filter's estimate: the velocity of the base
// origin, v_B = Mᵀ·(Rᵀ·vel + ω × r) in base axes, that is the IMU's velocity plus R·(ω × r) seen
// along the base's axes (R the IMU's attitude, M the base axes in IMU coordinates, r the base
// origin in IMU coordinates, ω the body rate without its bias). The same quantity as the
// results' linear_velocity.
struct BaseVelocity {
  Eigen::Vector3d velocity;  // m/s, base axes: forward, lateral, vertical
  // ∂velocity/∂(error state), one row per base axis. It goes through the IMU's velocity, its
  // attitude (a turned estimate sees the same world velocity along other base axes) and the
  // gyroscope bias (through the turn rate of the lever arm); the extrinsic is taken as known,
  // as in the kinematic constraints.
  Eigen::Matrix<double, 3, kErrorStateDim> jacobian;
};

// `measured_rate`: the body rate as the gyroscope reads it (bias included), rad/s, IMU axes.
BaseVelocity predict_base_velocity(const Iekf& filter, const Eigen::Vector3d& measured_rate);

}  // namespace ostrel_reg::iekf
