/*
 * Maps a point to a signed voxel hash and, within a run of points, picks the one nearest the run's
 * mean, so that a voxel is represented by one of its own points instead of an average.
 */
#include "tovara/voxel_medoid.hpp"

#include <cmath>

#include "ostrel_core/numeric.hpp"

namespace tovara {
namespace {

// Rounds to the nearest cell index, saturates it to the int32 range, then reinterprets those bits
// as uint32 for the wrapping hash.
std::uint32_t cell(float coordinate, float inverse_size) {
  const float scaled = coordinate * inverse_size;
  return static_cast<std::uint32_t>(ostrel_core::saturating_cast<std::int32_t>(std::round(scaled)));
}

}  // namespace

std::int32_t hash(const ostrel_core::PointXYZIT& point, float voxel_size) {
  const float inverse_size = 1.0f / voxel_size;
  // Unsigned arithmetic wraps like the two's-complement hash it stands for.
  const std::uint32_t h = cell(point.x, inverse_size) * 73856093u + cell(point.y, inverse_size) * 19349663u +
                          cell(point.z, inverse_size) * 83492791u;
  // Signed % truncates toward zero, so a negative h gives a result in (-116881, 0]: the hash can
  // be negative.
  return static_cast<std::int32_t>(h) % 116881;
}

std::size_t medoid_position(std::span<const KeyedPoint> run) {
  if (run.size() == 1) return 0;
  float sx = 0.0f, sy = 0.0f, sz = 0.0f;
  for (const KeyedPoint& k : run) {
    sx += k.point.x;
    sy += k.point.y;
    sz += k.point.z;
  }
  const float m = static_cast<float>(run.size());
  const float cx = sx / m, cy = sy / m, cz = sz / m;
  const auto distance = [&](const ostrel_core::PointXYZIT& p) {
    const float dx = p.x - cx, dy = p.y - cy, dz = p.z - cz;
    return (dx * dx + dy * dy) + dz * dz;
  };
  std::size_t best = 0;
  float best_distance = distance(run[0].point);
  for (std::size_t i = 1; i < run.size(); ++i) {
    const float d = distance(run[i].point);
    // The strict comparison keeps the earliest of equally near points.
    if (d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace tovara
