/*
 * Propagates the filter through one IMU step. The state follows the process model by an Euler step
 * of length dt. The covariance goes through the first-order transition I + F·dt and gains the
 * noise Fw·Q·Fwᵀ, which is scaled by dt².
 */
#include "ostrel_reg/iekf/iekf.hpp"

namespace ostrel_reg::iekf {

Iekf::Iekf(const ostrel_core::RigidPose& base_to_lidar, double g) : state(g), base_to_lidar(base_to_lidar) {}

void Iekf::predict(const Matrix12& q, const InputIKFom& input, double dt) {
  time += dt;
  const Vector24 f = process_model(state, input);
  const Matrix24 fx0 = df_dx(state, input);
  const NoiseJacobian fw0 = df_dw(state);
  // The Jacobians above are taken at the state before the step, so this line must come after them.
  state = box_plus(state, f * dt);

  const Matrix24 fx = Matrix24::Identity() + fx0 * dt;
  const NoiseJacobian fw = fw0 * dt;
  const Eigen::Matrix<double, kNoiseDim, kErrorStateDim> noise_fwt = q * fw.transpose();
  const Matrix24 noise_prop = fw * noise_fwt;
  const Matrix24 cov_fxt = cov * fx.transpose();
  const Matrix24 cov_prop = fx * cov_fxt;
  cov = cov_prop + noise_prop;
}

}  // namespace ostrel_reg::iekf
