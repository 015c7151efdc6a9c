#include <Eigen/Geometry>

#include "ostrel_core/rotation_matrix.hpp"
#include "ostrel_reg/iekf/iekf.hpp"

namespace ostrel_reg::iekf {

namespace {

using namespace error_index;
namespace rot = ostrel_core::rotation;

// The motion a constant-velocity model leaves out, as the variance it adds per second: what a
// LiDAR-only odometry assumes between its scans. A vehicle of this class accelerates, brakes
// and turns in with about 1 m/s² and 1 rad/s²; over one scan period of 0.1 s the velocity then
// changes by about 0.1 m/s and the attitude by a few milliradians. The noise allows about three
// times that per scan (0.3 m/s and 30 mrad, one standard deviation), so that each scan's
// registration carries the estimate, and the velocity follows the registered positions.
constexpr double kVelocityNoiseDensity = 1.0;   // (m/s)² per second
constexpr double kAttitudeNoiseDensity = 1e-2;  // rad² per second

}  // namespace

void Iekf::predict_constant_turn(const Eigen::Vector3d& rate, double dt) {
  time += dt;
  // The velocity keeps its direction in the body: it turns with the attitude, and the position
  // follows the mean of the velocities at the step's ends (the chord of the arc).
  const Eigen::Matrix3d r = rot::rotation_matrix(state.rot);
  const double angle = rate.norm() * dt;
  const Eigen::Matrix3d step =
      angle > 0.0 ? Eigen::AngleAxisd(angle, rate.normalized()).toRotationMatrix() : Eigen::Matrix3d::Identity();
  const Eigen::Matrix3d turn = r * step * r.transpose();
  const Eigen::Vector3d turned = turn * state.vel;
  Vector24 f = Vector24::Zero();
  f.segment<3>(kPos) = 0.5 * (state.vel + turned);
  f.segment<3>(kRot) = rate;
  state = box_plus(state, f * dt);
  state.vel = turned;

  // Fx = I + dt·E with E the identity from velocity into position, the velocity rows turned with
  // the body: P ← Fx·P·Fxᵀ, row by row and then column by column (the attitude's own change of
  // frame over one step is left out, as in the IMU propagation).
  cov.middleRows<3>(kPos) += dt * cov.middleRows<3>(kVel);
  cov.middleCols<3>(kPos) += dt * cov.middleCols<3>(kVel);
  cov.middleRows<3>(kVel) = (turn * cov.middleRows<3>(kVel)).eval();
  cov.middleCols<3>(kVel) = (cov.middleCols<3>(kVel) * turn.transpose()).eval();
  cov.diagonal().segment<3>(kVel).array() += kVelocityNoiseDensity * dt;
  cov.diagonal().segment<3>(kRot).array() += kAttitudeNoiseDensity * dt;
}

}  // namespace ostrel_reg::iekf
