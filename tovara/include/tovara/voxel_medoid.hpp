#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ostrel_core/numeric.hpp"
#include "ostrel_core/point_types.hpp"

// Voxel keys and the medoid of the points that share one.
namespace tovara {

// A filtered point with its voxel key.
struct KeyedPoint {
  std::int32_t key = 0;
  ostrel_core::PointXYZIT point;
};

// Voxel keys lie in −kMaxVoxelKey … kMaxVoxelKey.
inline constexpr std::int32_t kMaxVoxelKey = 116880;

namespace detail {

// Rounds half away from zero and saturates to i32, NaN giving 0. Below 2^23 in magnitude the
// truncation fits in i32 and the fraction v − trunc(v) is exact in f32; from 2^23 on every
// f32 is integral already.
inline std::int32_t voxel_cell(float coordinate, float inverse_size) {
  const float v = coordinate * inverse_size;
  if (!(std::fabs(v) < 8388608.0f)) return ostrel_core::saturating_cast<std::int32_t>(v);
  const auto truncated = static_cast<std::int32_t>(v);
  const float fraction = v - static_cast<float>(truncated);
  // Without branches: which way a point rounds is a coin toss the predictor cannot learn.
  return truncated + static_cast<std::int32_t>(fraction >= 0.5f) - static_cast<std::int32_t>(fraction <= -0.5f);
}

}  // namespace detail

// The voxel key of the point's x, y, z: each coordinate times 1 / voxel_size (f32), rounded
// half away from zero and saturated to i32 (NaN gives 0); the three cells are hashed with
// wrap-around and reduced to −kMaxVoxelKey … kMaxVoxelKey. Distinct voxels can share a key.
inline std::int32_t hash(const ostrel_core::PointXYZIT& point, float voxel_size) {
  const float inverse_size = 1.0f / voxel_size;
  // Unsigned arithmetic wraps like the two's-complement hash it stands for.
  const auto cell = [&](float coordinate) {
    return static_cast<std::uint32_t>(detail::voxel_cell(coordinate, inverse_size));
  };
  const std::uint32_t h = cell(point.x) * 73856093u + cell(point.y) * 19349663u + cell(point.z) * 83492791u;
  return static_cast<std::int32_t>(h) % (kMaxVoxelKey + 1);
}

// Position among the m > 0 points point_at(0) … point_at(m − 1) of the one nearest to their
// centroid (f32 sums in order, distance (dx² + dy²) + dz²); ties go to the point that stands
// first. Distances are never NaN for finite points: overflowing sums compare as +∞.
template <typename PointAt>
std::size_t medoid_position(std::size_t m, const PointAt& point_at) {
  if (m == 1) return 0;
  float sx = 0.0f, sy = 0.0f, sz = 0.0f;
  for (std::size_t i = 0; i < m; ++i) {
    const ostrel_core::PointXYZIT& p = point_at(i);
    sx += p.x;
    sy += p.y;
    sz += p.z;
  }
  const float count = static_cast<float>(m);
  const float cx = sx / count, cy = sy / count, cz = sz / count;
  const auto distance = [&](const ostrel_core::PointXYZIT& p) {
    const float dx = p.x - cx, dy = p.y - cy, dz = p.z - cz;
    return (dx * dx + dy * dy) + dz * dz;
  };
  std::size_t best = 0;
  float best_distance = distance(point_at(0));
  for (std::size_t i = 1; i < m; ++i) {
    const float d = distance(point_at(i));
    if (d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

inline std::size_t medoid_position(std::span<const KeyedPoint> run) {
  return medoid_position(run.size(), [&](std::size_t i) -> const ostrel_core::PointXYZIT& { return run[i].point; });
}

// The medoid itself: always one of the run's points, never the centroid.
inline ostrel_core::PointXYZIT find_medoid_in_slice(std::span<const KeyedPoint> run) {
  return run[medoid_position(run)].point;
}

}  // namespace tovara
