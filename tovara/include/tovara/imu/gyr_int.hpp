#pragma once

#include <array>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "ostrel_core/messages.hpp"
#include "ostrel_core/rotation.hpp"

namespace tovara::imu {

// A pose as seven values: unit quaternion w, x, y, z, then translation x, y, z.
using PoseValue = std::array<double, 7>;
inline constexpr PoseValue kIdentityPose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

// The left Jacobian of the rotation group at the rotation vector v; I + [v]×/2 while
// |v|² ≤ 1e-6.
Eigen::Matrix3d so3_jacobian(const Eigen::Vector3d& v);

// Integrates the angular rate of a span's IMU samples into one rotation per sample. The span
// starts at `start_time` with a sample interpolated between the sample that precedes the span
// and the first integrated one; each later rotation is the previous one times the inverse of
// the mid-point rotation of the step. A pose per sample is kept beside the rotations.
//
// A non-finite rate or stamp fails the unit check of an exponential: BrokenInvariant.
class GyrInt {
 public:
  GyrInt() = default;

  // Starts a new span at `start`; `last_imu` is the sample that precedes it, if known. The
  // lists are emptied.
  void reset(std::optional<ostrel_core::ImuMessage> last_imu, double start);

  // Integrates `cur`. The first call after a reset first lays down the span's start sample,
  // interpolated between the preceding sample (or `first` when none is known) and `cur`.
  // `gravity` (m/s²) enters the pose list only.
  void integrate(const ostrel_core::ImuMessage& cur, const ostrel_core::ImuMessage& first, double gravity);

  // The latest rotation (w, x, y, z), identity while nothing was integrated.
  ostrel_core::rotation::Quaternion get_rot() const;
  // The latest pose, identity while nothing was integrated.
  PoseValue get_pose() const;

  const std::vector<ostrel_core::ImuMessage>& received() const { return received_; }
  const std::vector<ostrel_core::rotation::Quaternion>& rotations() const { return rotations_; }
  const std::vector<PoseValue>& poses() const { return poses_; }
  const std::optional<ostrel_core::ImuMessage>& last_imu() const { return last_imu_; }
  double start_time() const { return start_time_; }

 private:
  void lay_down_start_sample(const ostrel_core::ImuMessage& cur, const ostrel_core::ImuMessage& first);

  std::vector<ostrel_core::ImuMessage> received_;
  std::vector<ostrel_core::rotation::Quaternion> rotations_;
  std::vector<PoseValue> poses_;
  std::optional<ostrel_core::ImuMessage> last_imu_;
  double start_time_ = -1.0;
};

}  // namespace tovara::imu
