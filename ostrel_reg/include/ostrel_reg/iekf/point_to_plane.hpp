#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "ostrel_core/point_normal.hpp"
#include "ostrel_core/rotation.hpp"
#include "ostrel_core/runtime_evaluator.hpp"
#include "ostrel_reg/iekf/iekf.hpp"

// The iterated point-to-plane correction of the filter with one registered scan.
namespace ostrel_reg::iekf {

// The pose at which a pass asks for planes: the IMU in the world and the lidar in the IMU,
// both rotations re-orthonormalised unit quaternions (real part first).
struct PlaneQueryPose {
  Eigen::Vector3d imu_position = Eigen::Vector3d::Zero();
  ostrel_core::rotation::Quaternion imu_rotation;
  Eigen::Vector3d lidar_imu_translation = Eigen::Vector3d::Zero();
  ostrel_core::rotation::Quaternion lidar_imu_rotation;
};

// The pose at which the filter's `state` places its scan.
PlaneQueryPose query_pose(const StateIKFom& state);

// Where the planes come from: the scan's points and a map that fits a plane around each of
// them. The registration state plugs in the GPU voxel map; tests plug in scripted geometry.
class PlaneSource {
 public:
  virtual ~PlaneSource() = default;

  // n, the number of scan points.
  virtual std::size_t point_count() const = 0;

  // Moves every scan point into the world with `pose` and fits a plane around it. `planes`
  // arrives with length point_count() (its contents are scratch) and must leave holding one
  // record per point that received a plane, no more than point_count() of them.
  virtual void fit_planes(const PlaneQueryPose& pose, std::vector<ostrel_core::PointNormal>& planes) = 0;
};

// What registration lends the update for one call.
struct PlaneModelContext {
  PlaneSource& source;
  // Receives the plane records of each pass; left holding those of the last pass.
  std::vector<ostrel_core::PointNormal>& staging;
  // Row count to which the filter's measurement buffers grow when a pass needs more rows.
  std::size_t capacity;
  // When given and raised (the handle is being dropped), no further pass begins: the update
  // ends as after its last allowed pass.
  const std::atomic<bool>* stop = nullptr;
};

// Corrects the filter with up to max_iter + 1 passes (counted from 0), ending early after the
// second converged pass (|dx_k| ≤ r for every component) or when the context's stop flag is
// raised. Each pass refits the planes at the
// current estimate and solves for the whole correction from the prediction with the
// information-form gain (Hᵀ·H/r + P_pred⁻¹)⁻¹·Hᵀ/r; the covariance becomes (I − K·H)·P_pred
// with the K·H of the last pass that had planes, and stays P_pred when no pass had any. The
// filter time becomes `time`.
//
// r ≤ 0 (or NaN) is logged as an error and skips the update. A non-finite increment logs a
// rate-limited warning with the pass index, restores state and covariance to their entry
// values and returns false: the scan has not been registered. Timing sections go to `timer`
// under "ekf_correct/…"; a failing timer call is a broken invariant.
[[nodiscard]] bool iekf_update_point_to_plane(Iekf& filter, std::size_t max_iter,
                                              ostrel_core::timing::RuntimeEvaluator& timer, PlaneModelContext& context,
                                              double r, double time);

}  // namespace ostrel_reg::iekf
