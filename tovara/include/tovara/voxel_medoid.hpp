#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ostrel_core/point_types.hpp"

// Voxel keys and the medoid of the points that share one.
namespace tovara {

// A filtered point and its index in the cloud. The index orders points that tie on their
// sort key, so that every run over the same cloud gives the same output.
struct IndexedPoint {
  ostrel_core::PointXYZIT point;
  std::uint64_t index = 0;
};

// A filtered point with its voxel key.
struct KeyedPoint {
  std::int32_t key = 0;
  ostrel_core::PointXYZIT point;
  std::uint64_t index = 0;
};

// Ascending by key, then by cloud index.
inline bool key_order(const KeyedPoint& a, const KeyedPoint& b) {
  return a.key != b.key ? a.key < b.key : a.index < b.index;
}

// Ascending by time, then by cloud index. Times are never NaN here.
inline bool time_order(const IndexedPoint& a, const IndexedPoint& b) {
  return a.point.timestamp != b.point.timestamp ? a.point.timestamp < b.point.timestamp : a.index < b.index;
}

// The voxel key of the point's x, y, z: each coordinate times 1 / voxel_size (f32), rounded
// half away from zero and saturated to i32 (NaN gives 0); the three cells are hashed with
// wrap-around and reduced to −116880 … 116880. Distinct voxels can share a key.
std::int32_t hash(const ostrel_core::PointXYZIT& point, float voxel_size);

// Position within the non-empty run of the point nearest to the run's centroid (f32 sums in
// run order); ties go to the point that stands first.
std::size_t medoid_position(std::span<const KeyedPoint> run);

// The medoid itself: always one of the run's points, never the centroid.
inline ostrel_core::PointXYZIT find_medoid_in_slice(std::span<const KeyedPoint> run) {
  return run[medoid_position(run)].point;
}

}  // namespace tovara
