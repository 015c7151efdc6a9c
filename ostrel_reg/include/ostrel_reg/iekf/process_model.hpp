#pragma once

#include <Eigen/Core>

#include "ostrel_reg/iekf/state.hpp"

// The continuous process model of IMU propagation and its Jacobians.
namespace ostrel_reg::iekf {

// Process-noise components: gyroscope noise 0–2, accelerometer noise 3–5, gyroscope-bias walk
// 6–8, accelerometer-bias walk 9–11.
inline constexpr int kNoiseDim = 12;
using Matrix12 = Eigen::Matrix<double, kNoiseDim, kNoiseDim>;
using NoiseJacobian = Eigen::Matrix<double, kErrorStateDim, kNoiseDim>;

// f(x, u): rows 0–2 the velocity, 3–5 the bias-corrected rate, 12–14 R·(acc − acc_bias) +
// gravity; zero elsewhere.
Vector24 process_model(const StateIKFom& state, const InputIKFom& input);

// ∂f/∂(error state).
Matrix24 df_dx(const StateIKFom& state, const InputIKFom& input);

// ∂f/∂(noise).
NoiseJacobian df_dw(const StateIKFom& state);

}  // namespace ostrel_reg::iekf
