/*
 * Continuous-time IMU kinematics in error-state form. process_model gives the state's rate: the
 * velocity, the bias-corrected gyro rate, and the world acceleration plus gravity. df_dx is the
 * rate's Jacobian in the error state. df_dw is its Jacobian in the noise, whose columns are gyro,
 * accelerometer, gyro-bias walk and accelerometer-bias walk. Iekf::predict integrates all three
 * over dt.
 */
#include "ostrel_reg/iekf/process_model.hpp"

namespace ostrel_reg::iekf {

namespace rot = ostrel_core::rotation;
using namespace error_index;

Vector24 process_model(const StateIKFom& state, const InputIKFom& input) {
  const Eigen::Matrix3d r = rot::rotation_matrix(state.rot);
  const Eigen::Vector3d omega = input.gyro - state.gyro_bias;
  const Eigen::Vector3d a = input.acc - state.acc_bias;
  Vector24 f = Vector24::Zero();
  f.segment<3>(kPos) = state.vel;
  f.segment<3>(kRot) = omega;
  f.segment<3>(kVel) = r * a + state.gravity;
  return f;
}

Matrix24 df_dx(const StateIKFom& state, const InputIKFom& input) {
  const Eigen::Matrix3d r = rot::rotation_matrix(state.rot);
  const Eigen::Vector3d a = input.acc - state.acc_bias;
  Matrix24 fx = Matrix24::Zero();
  fx.block<3, 3>(kPos, kVel) = Eigen::Matrix3d::Identity();
  fx.block<3, 3>(kRot, kGyroBias) = -Eigen::Matrix3d::Identity();
  // The rotation increment is taken on the right. R·Exp(δθ)·a ≈ R·a − R·[a]ₓ·δθ, hence the minus
  // sign.
  fx.block<3, 3>(kVel, kRot) = -(r * rot::skew_symmetric(a));
  fx.block<3, 3>(kVel, kAccBias) = -r;
  fx.block<3, 3>(kVel, kGravity) = Eigen::Matrix3d::Identity();
  return fx;
}

NoiseJacobian df_dw(const StateIKFom& state) {
  const Eigen::Matrix3d r = rot::rotation_matrix(state.rot);
  NoiseJacobian fw = NoiseJacobian::Zero();
  fw.block<3, 3>(kRot, 0) = -Eigen::Matrix3d::Identity();
  fw.block<3, 3>(kVel, 3) = -r;
  fw.block<3, 3>(kGyroBias, 6) = Eigen::Matrix3d::Identity();
  fw.block<3, 3>(kAccBias, 9) = Eigen::Matrix3d::Identity();
  return fw;
}

}  // namespace ostrel_reg::iekf
