#pragma once

#include <Eigen/Core>

#include "ostrel_core/parameters.hpp"
#include "ostrel_reg/iekf/process_model.hpp"
#include "ostrel_reg/iekf/state.hpp"

// The iterated error-state Kalman filter of the odometry engine.
namespace ostrel_reg::iekf {

// The filter: estimate, covariance, filter time and the base-to-lidar pose the wheel
// corrections need. It lives inside the registration state and is used under its lock; every
// operation takes it by exclusive reference.
struct Iekf {
  // Identity covariance, the identity state with gravity (0, 0, −g), time 0, uninitialised.
  Iekf(const ostrel_core::RigidPose& base_to_lidar, double g);

  // One explicit Euler step of length dt with the IMU reading `input` and process noise `q`:
  // the state moves by f·dt, the covariance becomes Fx·P·Fxᵀ + Fw·Q·Fwᵀ with Fx = I + ∂f/∂x·dt
  // and Fw = ∂f/∂w·dt, so the noise enters as dt²·Q. Both Jacobians use the state before the
  // step. No checks on dt: the caller orders the stamps. The time advances by dt.
  void predict(const Matrix12& q, const InputIKFom& input, double dt);

  Matrix24 cov = Matrix24::Identity();
  StateIKFom state;
  double time = 0.0;  // seconds
  // The lidar's pose in the vehicle base frame (lidar coordinates into base coordinates).
  ostrel_core::RigidPose base_to_lidar;
  // Set by the IMU initialisation; while false the wheel-velocity correction does nothing.
  bool initialized = false;
};

}  // namespace ostrel_reg::iekf
