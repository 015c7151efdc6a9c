/*
 * Integrates IMU samples over one span from a given start time. The first integrate call seeds the
 * lists with identity and with a start sample interpolated between the sample before the span and
 * the current one. Each later sample adds one trapezoidal rotation step. reset must come before
 * each span. get_rot and get_pose return the last entries, or identity before any sample.
 */
#include "tovara/imu/gyr_int.hpp"

#include <cmath>
#include <cstdint>

#include "ostrel_core/numeric.hpp"

namespace tovara::imu {

namespace rot = ostrel_core::rotation;
using ostrel_core::ImuMessage;

namespace {

Eigen::Vector3d angular_velocity(const ImuMessage& m) {
  return {m.angular_velocity[0], m.angular_velocity[1], m.angular_velocity[2]};
}
Eigen::Vector3d linear_acceleration(const ImuMessage& m) {
  return {m.linear_acceleration[0], m.linear_acceleration[1], m.linear_acceleration[2]};
}

// Exp(v) after its unit check, with w ≥ 0.
rot::Quaternion checked_exp(const Eigen::Vector3d& v) {
  const rot::Quaternion q = rot::quaternion_exp(v);
  rot::require_unit(q);
  return rot::canonical(q);
}

}  // namespace

Eigen::Matrix3d so3_jacobian(const Eigen::Vector3d& v) {
  const double theta2 = v.dot(v);
  const Eigen::Matrix3d k = rot::skew_symmetric(v);
  // Below θ = 1e-3 rad the closed form divides tiny numbers, so it falls back to I + K/2 and drops
  // the K² term.
  if (theta2 <= 1e-6) return Eigen::Matrix3d::Identity() + k / 2.0;
  const double theta = std::sqrt(theta2);
  // For v = (0, 0, π/2), θ² ≈ 2.467: the K coefficient is 1/2.467 ≈ 0.405 and the K² one is
  // 0.571/3.876 ≈ 0.147.
  return Eigen::Matrix3d::Identity() + ((1.0 - std::cos(theta)) / theta2) * k +
         ((theta - std::sin(theta)) / (theta2 * theta)) * (k * k);
}

void GyrInt::reset(std::optional<ImuMessage> last_imu, double start) {
  start_time_ = start;
  last_imu_ = std::move(last_imu);
  received_.clear();
  rotations_.clear();
  poses_.clear();
}

// The identity entries let integrate read back() on its first step.
void GyrInt::lay_down_start_sample(const ImuMessage& cur, const ImuMessage& first) {
  rotations_.push_back(rot::Quaternion::identity());
  poses_.push_back(kIdentityPose);

  const ImuMessage& base = last_imu_ ? *last_imu_ : first;
  double base_time = base.stamp();
  if (base_time < 0.0) base_time = 0.0;
  const double d1 = start_time_ - base_time;
  const double d2 = cur.stamp() - start_time_;
  const double den = d1 + d2 + 1e-9;
  // This is linear interpolation at start_time_. With base 0.00 s, start 0.02 s and cur 0.05 s, d1
  // = 0.02 and d2 = 0.03, so cur weighs 0.4 and base 0.6. The 1e-9 keeps den nonzero when the
  // stamps coincide.
  const double w_cur = d1 / den;
  const double w_base = d2 / den;

  ImuMessage start;
  start.orientation = {0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < 3; ++i) {
    start.angular_velocity[i] = w_cur * cur.angular_velocity[i] + w_base * base.angular_velocity[i];
    start.linear_acceleration[i] = w_cur * cur.linear_acceleration[i] + w_base * base.linear_acceleration[i];
  }
  // The start time is split into whole seconds and nanoseconds; e.g. 12.25 s becomes 12 s and
  // 250000000 ns.
  const double whole = std::floor(start_time_);
  start.stamp_sec = ostrel_core::saturating_cast<std::int32_t>(whole);
  start.stamp_nanosec = ostrel_core::saturating_cast<std::uint32_t>(std::floor((start_time_ - whole) * 1e9));
  received_.push_back(std::move(start));
}

void GyrInt::integrate(const ImuMessage& cur, const ImuMessage& first, double gravity) {
  if (received_.empty()) lay_down_start_sample(cur, first);

  const ImuMessage& prev = received_.back();
  const double dt = cur.stamp() - prev.stamp();
  // This is the mean of the two rates times dt. On the first call prev is the synthesized start
  // sample.
  const Eigen::Vector3d phi = (dt / 2.0) * (angular_velocity(prev) + angular_velocity(cur));

  const rot::Quaternion step = checked_exp(phi);
  // The rotation list composes conjugated steps, while the pose below composes the steps
  // themselves.
  const rot::Quaternion r = rotations_.back() * rot::conjugate(step);
  rot::require_unit(r);
  rotations_.push_back(rot::canonical(r));

  // Nothing reads the poses; each one turns the previous by the step's rotation and moves it
  // by the step's acceleration term.
  const PoseValue& last = poses_.back();
  const rot::Quaternion last_rot = rot::canonical({last[0], last[1], last[2], last[3]});
  const Eigen::Vector3d rho =
      (dt * dt / 2.0) * (rot::rotation_matrix(last_rot) * (linear_acceleration(cur) + Eigen::Vector3d(0, 0, gravity)));
  const rot::Quaternion pose_rot = last_rot * step;
  rot::require_unit(pose_rot);
  const rot::Quaternion pose_rot_c = rot::canonical(pose_rot);
  poses_.push_back({pose_rot_c.w, pose_rot_c.x, pose_rot_c.y, pose_rot_c.z, last[4] + rho.x(), last[5] + rho.y(),
                    last[6] + rho.z()});

  received_.push_back(cur);
}

rot::Quaternion GyrInt::get_rot() const {
  return rotations_.empty() ? rot::Quaternion::identity() : rotations_.back();
}

PoseValue GyrInt::get_pose() const { return poses_.empty() ? kIdentityPose : poses_.back(); }

}  // namespace tovara::imu
