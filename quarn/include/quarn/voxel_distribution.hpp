#pragma once

#include <cstdint>
#include <span>

#include <Eigen/Core>

namespace quarn {

// The Gaussian summary of the points that fell into one voxel, and the rules by which two
// summaries (or a summary and a point) merge.
struct VoxelDistribution {
  // Points represented; 0 means empty.
  std::uint64_t point_count = 0;
  // The map's insertion count at the last change: the stamp of the merge operations.
  std::uint64_t last_scan = 0;
  // Lower-triangular Cholesky factor of `cov` (zeros above the diagonal), or a fallback
  // kept by the merge rules below.
  Eigen::Matrix3f transform = Eigen::Matrix3f::Identity();
  // Mean position, world frame.
  Eigen::Vector3f mean = Eigen::Vector3f::Zero();
  // Covariance, symmetric.
  Eigen::Matrix3f cov = Eigen::Matrix3f::Zero();

  bool empty() const { return point_count == 0; }

  // One point: count 1, mean p, zero covariance, identity transform, stamp 0.
  static VoxelDistribution from_point(const Eigen::Vector3f& point);

  // Mean and population covariance (divisor n) of the points, stamped; no points give the
  // default record. The transform stays the identity (not factorised).
  static VoxelDistribution from_points(std::span<const Eigen::Vector3f> points, std::uint64_t stamp);

  // Mahalanobis-weighted blend of `other` into this record. An empty other changes nothing;
  // otherwise the stamp is taken, and the blend happens only when its weight is at least
  // 1e-5 (a weight that is not a number rejects it). `unused_limit` is part of the store's
  // merge contract and not read here.
  void update(const VoxelDistribution& other, std::uint64_t stamp, float sensitivity, float unused_limit);

  // Running update with one point. The second point is accepted only within
  // `distance_limit` of the first; later points are blended with a Mahalanobis weight. A
  // point that is not finite only updates the stamp.
  void update_from_point(const Eigen::Vector3f& point, std::uint64_t stamp, float sensitivity,
                         float distance_limit);

  // Count-weighted pooling (parallel-variance combination) of `other` into this
  // accumulator. This record's transform and stamp stay.
  void pool(const VoxelDistribution& other);

  friend bool operator==(const VoxelDistribution& a, const VoxelDistribution& b) {
    return a.point_count == b.point_count && a.last_scan == b.last_scan && a.transform == b.transform &&
           a.mean == b.mean && a.cov == b.cov;
  }
};

}  // namespace quarn
