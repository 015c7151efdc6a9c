#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/common.hpp"

// The insertion's parameter block and the argument slots of its kernels.
namespace ostrel_metal::kernels {

struct BuildVoxelsParams {
  std::array<float, 4> pose_quat;  // (x, y, z, w), normalised
  std::array<float, 3> pose_trans;
  float _pad0;
  float resolution;
  std::uint32_t scan_number;
  float sensitivity;
  float min_dist;
  // Points for calculate_keys and reorder_points; voxels of the scan for build_voxels.
  std::uint32_t unique_key_count;
  std::uint32_t table_cap;
  std::uint32_t dist_cap;
  std::uint32_t _pad1;
};
static_assert(sizeof(BuildVoxelsParams) == 64 && offsetof(BuildVoxelsParams, resolution) == 32 &&
              offsetof(BuildVoxelsParams, unique_key_count) == 48 && offsetof(BuildVoxelsParams, _pad1) == 60);
static_assert(std::is_trivially_copyable_v<BuildVoxelsParams>);

// A cloud point moved to the world frame of the insertion. The key kernel computes it once per
// point and keeps it; the points in key order and the host's cut of the sorted points into
// voxels take it from there, so they all agree on every point's cell.
inline float3 world_position(const BuildVoxelsParams& params, const Point& p) {
  return iso_transform(params.pose_quat, params.pose_trans, float3{p.x, p.y, p.z});
}

// Slot 4 of both: the world position of every point (float3, cloud order), which the key
// kernel writes and the reorder kernel reads, so that a point is moved to the world once.
namespace calculate_keys_args {
enum : std::size_t { cloud = 0, keys = 1, indices = 2, params = 3, world = 4 };
}
namespace reorder_points_args {
enum : std::size_t { cloud = 0, sorted_points = 1, indices = 2, params = 3, world = 4 };
}
namespace build_voxels_args {
enum : std::size_t {
  sorted_points = 0,
  indices = 1,
  run_starts = 2,
  run_ends = 3,
  unique_keys = 4,
  table_keys = 5,
  table_vals = 6,
  dists = 7,
  dist_keys = 8,
  add_cursor = 9,
  params = 10,
};
}

}  // namespace ostrel_metal::kernels
