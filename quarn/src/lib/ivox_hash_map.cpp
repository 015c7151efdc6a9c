/*
 * Turns each scan into voxel records in a bounded store and answers plane fits around a point.
 * `add` moves the points into the world frame in parallel, drops the non-finite ones and sorts the
 * rest into a fixed order. It folds each run of equal positions into one record, merges the
 * records into the store under their cell key, and then re-ranks the store's replacement order
 * once. The plane fits pool the stored voxels around the point's cell, either at the map
 * resolution or at a coarser one.
 */
#include "quarn/ivox_hash_map.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <Eigen/Geometry>

#include "lib/plane_fit.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/numeric.hpp"
#include "ostrel_core/pool.hpp"
#include "quarn/cell.hpp"
#include "quarn/encompassing_voxel_iter.hpp"

namespace quarn {
namespace {

constexpr std::string_view kLogTarget = "quarn::localmap";

float checked_resolution(float resolution) {
  if (!(std::isfinite(resolution) && resolution > 0.0f)) {
    throw ostrel_core::Error::format("Map resolution must be finite and positive, got {}.", resolution);
  }
  return resolution;
}

// R(q) of a quaternion stored (x, y, z, w), from the stored values as they are.
Eigen::Matrix3d rotation_matrix(const std::array<double, 4>& q) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  Eigen::Matrix3d r;
  r << 1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),  //
      2.0 * (x * y + w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),    //
      2.0 * (x * z - w * y), 2.0 * (y * z + w * x), 1.0 - 2.0 * (x * x + y * y);
  return r;
}

}  // namespace

// Defaults are 100000 slots, the 18-neighbour setting, a 0.2 cell size and sensitivity 3, which
// give a merge distance limit of 0.05.
IVoxHashMap::IVoxHashMap() : IVoxHashMap(100000, IVoxNearbyType::Nearby18, 0.2f, 3.0f) {}

// The store's merge distance limit is a quarter of the checked resolution.
IVoxHashMap::IVoxHashMap(std::size_t capacity, IVoxNearbyType nearby, float resolution, float sensitivity)
    : store_(capacity, sensitivity, 0.25f * checked_resolution(resolution)),
      inv_resolution_(1.0f / resolution),
      resolution_(resolution),
      nearby_(nearby) {}

void IVoxHashMap::add(std::span<const ostrel_core::PointXYZIT> points, const ostrel_core::RigidPose& pose) {
  // Every call advances the stamp that ages the store's voxels, even a call with no points.
  insert_count_ += 1;
  const std::uint64_t stamp = insert_count_;

  const Eigen::Matrix3d rotation = rotation_matrix(pose.rotation);
  const Eigen::Vector3d translation(pose.translation[0], pose.translation[1], pose.translation[2]);
  const float inv_resolution = inv_resolution_;
  scratch_.resize(points.size());
  // Each index writes only its own scratch record, so the parallel loop needs no locking. The pose
  // is applied in double precision and narrowed to f32 afterwards.
  ostrel_core::pool::for_each_index(points.size(), [&](std::size_t i) {
    const auto& p = points[i];
    const Eigen::Vector3d world = rotation * Eigen::Vector3d(p.x, p.y, p.z) + translation;
    const Eigen::Vector3f narrowed(ostrel_core::narrow_to_float(world.x()), ostrel_core::narrow_to_float(world.y()),
                                   ostrel_core::narrow_to_float(world.z()));
    scratch_[i] = ScanRecord{narrowed.x(), narrowed.y(), narrowed.z(), sort_key(cell_of(narrowed, inv_resolution))};
  });

  // A point that is not finite has no cell; kept, it would poison the voxel its saturated
  // cell happens to hash to.
  const auto finite_end = std::remove_if(scratch_.begin(), scratch_.end(), [](const ScanRecord& r) {
    return !(std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z));
  });
  const auto skipped = static_cast<std::size_t>(scratch_.end() - finite_end);
  scratch_.erase(finite_end, scratch_.end());
  if (skipped > 0 && ostrel_core::log_debouncer::should_log_once_default("skip_map_point_non_finite")) {
    ostrel_core::log::warn(kLogTarget, "Skipped {} points with non-finite world coordinates of scan {}", skipped,
                           stamp);
  }

  // Ordered by key and then by position, so that equal points lie next to each other and
  // the voxels are merged in the same order whatever order the scan came in.
  ostrel_core::pool::parallel_sort(scratch_.begin(), scratch_.end(), [](const ScanRecord& a, const ScanRecord& b) {
    return std::tie(a.sort_key, a.x, a.y, a.z) < std::tie(b.sort_key, b.x, b.y, b.z);
  });

  // Each run of records with exactly equal positions becomes one record. The sort makes such
  // copies adjacent, so equal points are never split across runs. The run's covariance is zero up
  // to rounding, and its count carries the multiplicity: three copies of one point give a record
  // with count 3.
  for (std::size_t begin = 0; begin < scratch_.size();) {
    const ScanRecord& first = scratch_[begin];
    std::size_t end = begin + 1;
    while (end < scratch_.size() && scratch_[end].x == first.x && scratch_[end].y == first.y &&
           scratch_[end].z == first.z) {
      ++end;
    }
    const float n = static_cast<float>(end - begin);
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    for (std::size_t i = begin; i < end; ++i) sum += Eigen::Vector3f(scratch_[i].x, scratch_[i].y, scratch_[i].z);
    const Eigen::Vector3f mean = sum / n;
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (std::size_t i = begin; i < end; ++i) {
      const Eigen::Vector3f d = Eigen::Vector3f(scratch_[i].x, scratch_[i].y, scratch_[i].z) - mean;
      scatter += d * d.transpose();
    }

    VoxelDistribution group;
    group.point_count = end - begin;
    group.last_scan = stamp;
    group.mean = mean;
    group.cov = scatter / n;
    // The key comes from the run's mean, not from the sort key. The sort key only orders the
    // records, and different cells can share it.
    store_.add(group, cell_key(cell_of(mean, inv_resolution)), stamp);
    begin = end;
  }

  // Ranking once per scan, after every record is in, means the replacement cursor restarts only
  // between scans.
  store_.build(stamp);
}

void IVoxHashMap::clear() { store_.clear(); }

std::vector<Eigen::Vector3f> IVoxHashMap::get_entire_map() const { return store_.get_map(); }

std::optional<Plane> IVoxHashMap::plane_fit_from_distributions(const Eigen::Vector3f& point) const {
  // A non-finite point has no cell, because cell_of would saturate it.
  if (!point.allFinite()) return std::nullopt;
  return plane_fit::fit_plane(plane_fit::pool_neighbourhood(store_, cell_of(point, inv_resolution_)));
}

std::optional<Plane> IVoxHashMap::plane_fit_from_distributions_lower_res(const Eigen::Vector3f& point,
                                                                         std::int32_t factor) const {
  // The factor is checked first, so a bad factor throws even for a non-finite point.
  check_coarse_factor(factor);
  if (!point.allFinite()) return std::nullopt;
  return plane_fit::fit_plane(plane_fit::pool_coarse_neighbourhood(store_, cell_of(point, inv_resolution_), factor));
}

}  // namespace quarn
