/*
 * Manifold operations of the filter state. box_plus adds an error-state increment: the vector
 * parts by addition, and the attitude and lidar-IMU rotation by right multiplication with Exp.
 * box_minus undoes it with the Log of the right difference, through the same error_index layout,
 * so box_minus(box_plus(x, d), x) gives back d for small rotation increments. Every quaternion
 * these operations produce is checked for unit norm and stored in canonical sign. pose() throws on
 * a non-unit attitude instead of normalising it.
 */
#include "ostrel_reg/iekf/state.hpp"

#include <array>
#include <cmath>

namespace ostrel_reg::iekf {

namespace rot = ostrel_core::rotation;

namespace {

// q ⊗ Exp(v), with both factors and the product checked and the result in canonical sign.
Quaternion rotate_right(const Quaternion& q, const Eigen::Vector3d& v) {
  const Quaternion d = rot::quaternion_exp(v);
  rot::require_unit(d);
  const Quaternion p = q * rot::canonical(d);
  rot::require_unit(p);
  return rot::canonical(p);
}

// Log(conj(b) ⊗ a): the right increment from b to a.
Eigen::Vector3d rotation_difference(const Quaternion& a, const Quaternion& b) {
  rot::require_unit(b);
  const Quaternion p = rot::canonical(rot::conjugate(b)) * a;
  rot::require_unit(p);
  return rot::quaternion_log(p);
}

}  // namespace

StatePose StateIKFom::pose() const {
  if (!rot::is_unit(rot)) {
    const std::array<double, 7> values{rot.w, rot.x, rot.y, rot.z, pos.x(), pos.y(), pos.z()};
    // The quaternion as w, x, y, z and then the position go into the thrown error.
    rot::throw_invalid_parameters(values);
  }
  return {rot::canonical(rot), pos};
}

void StateIKFom::set_pose(const StatePose& pose) {
  pos = pose.translation;
  rot::require_unit(pose.rotation);
  rot = rot::canonical(pose.rotation);
}

StateIKFom box_plus(const StateIKFom& x, const Vector24& dx) {
  using namespace error_index;
  StateIKFom y = x;
  y.pos = x.pos + dx.segment<3>(kPos);
  // The increment's rotation parts multiply on the right, matching rotation_difference in
  // box_minus; box_minus takes them in the same order.
  y.rot = rotate_right(x.rot, dx.segment<3>(kRot));
  y.lidar_imu_rot = rotate_right(x.lidar_imu_rot, dx.segment<3>(kLidarImuRot));
  y.lidar_imu_trans += dx.segment<3>(kLidarImuTrans);
  y.vel += dx.segment<3>(kVel);
  y.gyro_bias += dx.segment<3>(kGyroBias);
  y.acc_bias += dx.segment<3>(kAccBias);
  y.gravity += dx.segment<3>(kGravity);
  return y;
}

Vector24 box_minus(const StateIKFom& a, const StateIKFom& b) {
  using namespace error_index;
  Vector24 r;
  r.segment<3>(kPos) = a.pos - b.pos;
  r.segment<3>(kRot) = rotation_difference(a.rot, b.rot);
  r.segment<3>(kLidarImuRot) = rotation_difference(a.lidar_imu_rot, b.lidar_imu_rot);
  r.segment<3>(kLidarImuTrans) = a.lidar_imu_trans - b.lidar_imu_trans;
  r.segment<3>(kVel) = a.vel - b.vel;
  r.segment<3>(kGyroBias) = a.gyro_bias - b.gyro_bias;
  r.segment<3>(kAccBias) = a.acc_bias - b.acc_bias;
  r.segment<3>(kGravity) = a.gravity - b.gravity;
  return r;
}

std::optional<Eigen::Vector3d> up_direction(const StateIKFom& state) {
  const double g = state.gravity.norm();
  // Zero, NaN or infinite gravity has no direction. The negated test also catches NaN, for which g
  // > 0.0 is false.
  if (!(g > 0.0) || !std::isfinite(g)) return std::nullopt;
  return Eigen::Vector3d(-state.gravity / g);
}

}  // namespace ostrel_reg::iekf
