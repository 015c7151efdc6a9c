#include "ostrel_reg/iekf/iekf.hpp"

namespace ostrel_reg::iekf {

namespace {

using namespace error_index;

// The motion a constant-velocity model leaves out, as the variance it adds per second: what a
// LiDAR-only odometry assumes between its scans. A vehicle of this class accelerates, brakes
// and turns in with about 1 m/s² and 1 rad/s²; over one scan period of 0.1 s the velocity then
// changes by about 0.1 m/s and the attitude by a few milliradians. The noise allows about three
// times that per scan (0.3 m/s and 30 mrad, one standard deviation), so that each scan's
// registration carries the estimate, and the velocity follows the registered positions.
constexpr double kVelocityNoiseDensity = 1.0;   // (m/s)² per second
constexpr double kAttitudeNoiseDensity = 1e-2;  // rad² per second

}  // namespace

void Iekf::predict_constant_velocity(const Eigen::Vector3d& rate, double dt) {
  time += dt;
  Vector24 f = Vector24::Zero();
  f.segment<3>(kPos) = state.vel;
  f.segment<3>(kRot) = rate;
  state = box_plus(state, f * dt);

  // Fx = I + dt·E with E the identity from velocity into position: P ← Fx·P·Fxᵀ, row by row
  // and then column by column (the attitude's own change of frame over one step is left out,
  // as in the IMU propagation).
  cov.middleRows<3>(kPos) += dt * cov.middleRows<3>(kVel);
  cov.middleCols<3>(kPos) += dt * cov.middleCols<3>(kVel);
  cov.diagonal().segment<3>(kVel).array() += kVelocityNoiseDensity * dt;
  cov.diagonal().segment<3>(kRot).array() += kAttitudeNoiseDensity * dt;
}

}  // namespace ostrel_reg::iekf
