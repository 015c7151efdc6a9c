#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "kernels/common.hpp"
#include "ostrel_core/plane_fit.hpp"

// The plane query's parameter block, argument slots, and its plane fit.
namespace ostrel_metal::kernels {

struct PlanesParams {
  std::array<float, 4> lidar_to_imu_quat;  // (x, y, z, w), normalised
  std::array<float, 3> lidar_to_imu_pos;
  float _pad0;
  std::array<float, 4> pose_quat;  // IMU in the world, (x, y, z, w), normalised
  std::array<float, 3> pose_pos;
  float _pad1;
  std::uint32_t cloud_size;
  std::uint32_t table_cap;
  float resolution;
  float flatness_threshold;  // the largest λ0 / λ1 of a plane (ostrel_core::is_flat)
  std::uint32_t _pad2;
};
static_assert(sizeof(PlanesParams) == 84 && offsetof(PlanesParams, pose_quat) == 32 &&
              offsetof(PlanesParams, cloud_size) == 64 && offsetof(PlanesParams, _pad2) == 80);
static_assert(std::is_trivially_copyable_v<PlanesParams>);

// Slots 7 to 12: the plane cache (see PlaneCache): its per-point entries, its epoch, the
// kernel's scratch (a u32 per block of points), its table of fits by cell, the count of fits
// the query made (one u32, added to) and the blocks of points per task (a u32 value).
namespace plane_krnl_args {
enum : std::size_t {
  cloud = 0,
  table_keys = 1,
  table_vals = 2,
  dists = 3,
  out_size = 4,
  out = 5,
  params = 6,
  cache = 7,
  cache_epoch = 8,
  block_records = 9,
  cell_fits = 10,
  fits = 11,
  blocks_per_task = 12,
};
}  // namespace plane_krnl_args

// Points per block of the plane kernel's scratch.
inline constexpr std::uint32_t kPlaneBlock = 32;

// n · p + d = 0 on the plane.
struct Plane {
  float3 normal;
  float d;
};

// One point's entry of a plane cache: the cell it fell in and what the fit there gave. Valid
// only while `epoch` equals the query's epoch; a plane is always finite, so a NaN d says the
// cell has none.
struct CachedPlane {
  Cell cell;
  std::uint32_t epoch;
  Plane plane;
};
static_assert(sizeof(CachedPlane) == 32 && std::is_trivially_copyable_v<CachedPlane>);

// One slot of the plane cache's table of fits by cell, shared by all points of all queries of
// one map state: the points of a cell, and a point that moves into a cell fitted before, reuse
// its fit. `stamp` is epoch × 4 + kClaimed while the fit is being written and epoch × 4 +
// kReady once the cell and the plane may be read; a stamp of another epoch marks a free slot.
struct CellFit {
  static constexpr std::uint32_t kClaimed = 1;
  static constexpr std::uint32_t kReady = 2;
  // Epochs must fit the stamp.
  static constexpr std::uint32_t kEpochLimit = std::uint32_t{1} << 30;

  std::uint32_t stamp;
  Cell cell;
  Plane plane;
};
static_assert(sizeof(CellFit) == 32 && std::is_trivially_copyable_v<CellFit>);

inline float plane_point_dist(const Plane& plane, float3 p) {
  return plane.normal.x * p.x + plane.normal.y * p.y + plane.normal.z * p.z + plane.d;
}

// The plane of a pooled distribution (ostrel_core::fit_plane, the CPU map's fit too), from the
// eigenvalues of this layer's routine.
inline std::optional<Plane> plane_fit(const PooledDistribution& dist, float flatness_threshold) {
  const float3 eigen = symmetric_eigen_3x3(dist.cov);
  const std::optional<ostrel_core::FittedPlane> plane = ostrel_core::fit_plane(
      dist.count, {dist.mean.x, dist.mean.y, dist.mean.z}, dist.cov, {eigen.x, eigen.y, eigen.z}, flatness_threshold);
  if (!plane) return std::nullopt;
  return Plane{{plane->normal[0], plane->normal[1], plane->normal[2]}, plane->d};
}

}  // namespace ostrel_metal::kernels
