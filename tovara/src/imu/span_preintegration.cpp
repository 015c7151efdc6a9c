/*
 * Dead-reckons a translation over one IMU span. Each sample at or after t0 gives a rotation, taken
 * from its orientation or built from its rate and the previous one. That rotation turns gravity
 * into the sample's frame before the acceleration advances velocity and position. Only the
 * translation of the returned pose is filled.
 */
#include "tovara/imu/span_preintegration.hpp"

#include <cmath>

#include <Eigen/Core>

#include "ostrel_core/rotation.hpp"
#include "ostrel_core/vector3.hpp"

namespace tovara::imu {

using ostrel_core::to_vector3;

namespace rot = ostrel_core::rotation;

namespace {

rot::Quaternion step_rotation(const ostrel_core::ImuMessage& sample, const Eigen::Vector3d& previous_rate,
                              double delta, bool use_sample_orientation) {
  if (use_sample_orientation) {
    const auto& o = sample.orientation;  // w, x, y, z
    const double n = std::sqrt(o[0] * o[0] + o[1] * o[1] + o[2] * o[2] + o[3] * o[3]);
    // The orientation is normalized first, so any non-zero finite orientation passes; (2, 0, 0, 0)
    // becomes identity.
    const rot::Quaternion q{o[0] / n, o[1] / n, o[2] / n, o[3] / n};
    // An all-zero ("unknown") or non-finite orientation has no direction: dividing by its norm
    // would hand back a NaN pose as if it were a result.
    if (!rot::is_unit(q)) rot::throw_invalid_parameters(o);
    return q;
  }
  // The sum of the rates times delta/4 equals their mean times delta/2. previous_rate is zero for
  // the first sample used.
  const Eigen::Vector3d theta = (previous_rate + to_vector3(sample.angular_velocity)) * delta / 4.0;
  const rot::Quaternion q = rot::quaternion_exp(theta);
  rot::require_unit(q);
  return rot::canonical(q);
}

}  // namespace

ostrel_core::RigidPose preintegrate_imu_span(std::span<const ostrel_core::ImuMessage> samples,
                                             bool use_sample_orientation, double t0, double gravity) {
  Eigen::Vector3d p = Eigen::Vector3d::Zero();
  Eigen::Vector3d v = Eigen::Vector3d::Zero();
  Eigen::Vector3d previous_rate = Eigen::Vector3d::Zero();
  const Eigen::Vector3d down(0.0, 0.0, -gravity);

  for (const ostrel_core::ImuMessage& sample : samples) {
    const double t = sample.stamp();
    if (t < t0) continue;
    // Measured from t0, not from the previous sample.
    const double delta = t - t0;
    const rot::Quaternion q = step_rotation(sample, previous_rate, delta, use_sample_orientation);
    const Eigen::Vector3d gravity_in_frame = rot::rotation_matrix(q).transpose() * down;
    const Eigen::Vector3d a = to_vector3(sample.linear_acceleration) + gravity_in_frame;
    // Position is advanced by v·δ + a·δ²/2 before v itself is advanced.
    p = p + (v + a * delta / 2.0) * delta;
    v = v + a * delta;
    previous_rate = to_vector3(sample.angular_velocity);
  }

  ostrel_core::RigidPose pose;
  pose.translation = {p.x(), p.y(), p.z()};
  return pose;
}

}  // namespace tovara::imu
