#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "kernels/common.hpp"
#include "ostrel_core/plane_flatness.hpp"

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

// The plane of a pooled distribution: the eigenvector of its smallest eigenvalue, found as the
// longest cross product of two rows of cov − λ0 I. None for fewer than three points, no
// spread, a neighbourhood that is not flat enough (a blob, a corner, an edge, a line), a
// degenerate normal, or anything not finite.
inline std::optional<Plane> plane_fit(const PooledDistribution& dist, float flatness_threshold) {
  if (dist.count < 3) return std::nullopt;
  const float3 eigen = symmetric_eigen_3x3(dist.cov);
  float l0 = eigen.x, l1 = eigen.y, l2 = eigen.z;
  const auto order = [](float& a, float& b) {
    if (a > b) std::swap(a, b);
  };
  order(l0, l1);
  order(l1, l2);
  order(l0, l1);
  if (!(l2 >= 1e-9f)) return std::nullopt;
  if (!ostrel_core::is_flat(l0, l1, l2, flatness_threshold)) return std::nullopt;
  const Matrix3f& c = dist.cov;
  const float3 r0{c[0] - l0, c[1], c[2]};
  const float3 r1{c[3], c[4] - l0, c[5]};
  const float3 r2{c[6], c[7], c[8] - l0};
  const float3 c01 = cross(r0, r1);
  const float3 c12 = cross(r1, r2);
  const float3 c20 = cross(r2, r0);
  const float m01 = dot(c01, c01);
  const float m12 = dot(c12, c12);
  const float m20 = dot(c20, c20);
  const float3 n = (m01 > m12 && m01 > m20) ? c01 : (m12 > m20 ? c12 : c20);
  const float length = std::sqrt(dot(n, n));
  if (!(length >= 1e-9f)) return std::nullopt;
  const float3 unit{n.x / length, n.y / length, n.z / length};
  const float d = -dot(unit, dist.mean);
  if (!is_finite(unit) || !std::isfinite(d)) return std::nullopt;
  return Plane{unit, d};
}

}  // namespace ostrel_metal::kernels
