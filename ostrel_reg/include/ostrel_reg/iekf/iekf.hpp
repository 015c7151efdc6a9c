#pragma once

#include <optional>

#include <Eigen/Core>

#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_reg/iekf/filter_warnings.hpp"
#include "ostrel_reg/iekf/odometry_agreement.hpp"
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

  // One step of length dt without IMU readings, with the motion last known: the body rate
  // `rate` (bias-corrected) held and the velocity held in the body frame, so that it turns with
  // the attitude (a vehicle that keeps turning drives an arc), no acceleration. The biases,
  // gravity and extrinsic stay. The covariance grows as that of a LiDAR-only odometry with a
  // constant-velocity model: the position with the velocity's uncertainty, the velocity and the
  // attitude by the noise of the motion the model leaves out, in proportion to dt. The time
  // advances by dt.
  void predict_constant_turn(const Eigen::Vector3d& rate, double dt);

  // Pseudo-measurements of the vehicle model: the velocity of the base point (the base origin,
  // or the rear-axle centre for Ackermann) along the base's lateral and vertical axes is zero.
  // `rate` is the raw angular rate for the lever arm; `std` the constraint's standard
  // deviation. Runs whether or not the filter is initialised; Full3D constrains nothing.
  void correct_kinematics(const ostrel_core::KinematicModel& model, const Eigen::Vector3d& rate, double std);

  // Fuses the linear twist of a wheel-odometry sample (the base origin's velocity in base axes)
  // against the base origin's velocity the estimate predicts (base_velocity.hpp), along the
  // base axes the model observes: forward for Differential and Ackermann, forward and lateral
  // for Holonomic2D, all three for Full3D; each a scalar update along that axis as the estimate
  // places it in the world. `measured_rate` is the gyroscope's reading at the sample's time
  // (bias included), for the turn of the lever arm. Moves the filter time to the sample's time.
  // `covariance` overrides the variance taken from the sample. Does nothing before the IMU
  // initialisation; a sample older than the filter time is refused with a rate-limited warning.
  // A sample whose innovation is inconsistent with the estimate and both covariances (a
  // chi-square test over the same model) is rejected with a rate-limited warning;
  // `odometry_agreement` hears of every verdict.
  void correct_with_body_velocities(const ostrel_core::OdometryMessage& odometry,
                                    const ostrel_core::KinematicModel& model, std::optional<double> covariance,
                                    const Eigen::Vector3d& measured_rate);

  Matrix24 cov = Matrix24::Identity();
  StateIKFom state;
  double time = 0.0;  // seconds
  // The lidar's pose in the vehicle base frame (lidar coordinates into base coordinates).
  ostrel_core::RigidPose base_to_lidar;
  // Set by the IMU initialisation; while false the wheel-velocity correction does nothing.
  bool initialized = false;

  // Measurement rows of the point-to-plane update, reused across scans: only the first m rows
  // of a pass are used; they grow to the caller's capacity when a pass needs more and never
  // shrink.
  Eigen::VectorXd residuals;
  Eigen::Matrix<double, Eigen::Dynamic, 12> jacobian;

  FilterWarnings warnings;
  OdometryAgreement odometry_agreement;
};

}  // namespace ostrel_reg::iekf
