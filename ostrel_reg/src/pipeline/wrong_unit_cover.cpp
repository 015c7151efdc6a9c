/*
 * Widens a pose covariance to cover how far the estimate may have strayed while the IMU units are
 * reported wrong. Each call measures the step and the turn from the previous pose, and sums them
 * from the first call that reports wrong units. On every call that reports wrong units, it adds
 * twice those sums, squared, to the pose's diagonal variances.
 */
#include "ostrel_reg/pipeline/wrong_unit_cover.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <Eigen/Geometry>

#include "ostrel_core/vector3.hpp"

namespace ostrel_reg::pipeline {

namespace {

// Poses store the quaternion x, y, z, w, while Eigen's constructor takes w first. Normalising
// keeps angularDistance meaningful.
Eigen::Quaterniond rotation_of(const ostrel_core::RigidPose& pose) {
  return Eigen::Quaterniond(pose.rotation[3], pose.rotation[0], pose.rotation[1], pose.rotation[2]).normalized();
}

}  // namespace

void WrongUnitCover::cover(bool units_wrong, const ostrel_core::RigidPose& pose, const ostrel_core::RigidPose& start,
                           std::array<double, 36>& pose_covariance) {
  // The first call measures from `start`, and each later one from the previous call's pose.
  const ostrel_core::RigidPose before = last_ ? *last_ : start;
  last_ = pose;
  // This is latched: after one wrong report, motion keeps being summed even on calls that report
  // right units.
  wrong_since_ = wrong_since_ || units_wrong;
  if (!wrong_since_) return;
  const double step = (ostrel_core::to_vector3(pose.translation) - ostrel_core::to_vector3(before.translation)).norm();
  const double turn = rotation_of(before).angularDistance(rotation_of(pose));
  // A non-finite step or turn is skipped so it cannot poison the running sums.
  if (std::isfinite(step)) path_ += step;
  if (std::isfinite(turn)) turned_ += turn;
  if (!units_wrong) return;
  // Example: 3 m driven since the units went wrong gives a sigma of 6 m, which adds 36 m² to each
  // position variance.
  const double position_sigma = 2.0 * path_;
  const double rotation_sigma = std::min(2.0 * turned_ + kAttitudeFloor, std::numbers::pi);
  // Index 7·i walks the row-major 6×6 diagonal: 0, 7 and 14 for position, then 21, 28 and 35 for
  // rotation.
  for (int i = 0; i < 3; ++i) pose_covariance[static_cast<std::size_t>(7 * i)] += position_sigma * position_sigma;
  for (int i = 3; i < 6; ++i) pose_covariance[static_cast<std::size_t>(7 * i)] += rotation_sigma * rotation_sigma;
}

}  // namespace ostrel_reg::pipeline
