#pragma once

// Records and functions shared by every kernel piece. All arithmetic is f32, so that keys,
// cells and thresholds come out as on the GPU, and every integer hash or cell computation
// wraps in unsigned 32-bit.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "ostrel_core/hash_mix.hpp"
#include "ostrel_core/point_types.hpp"
#include "ostrel_metal/point_normal.hpp"

namespace ostrel_metal::kernels {

// Marks a free table slot and a pool slot that never held a voxel. A voxel whose key equals
// it is never stored and never found.
inline constexpr std::int32_t EMPTY_KEY = std::numeric_limits<std::int32_t>::min();
// hashmap_lookup's "not found".
inline constexpr std::uint32_t NOT_FOUND = std::numeric_limits<std::uint32_t>::max();

// The kernels' view of a cloud point.
using Point = ostrel_core::PointXYZIT;

struct Cell {
  std::int32_t x, y, z;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// One voxel of the pool (the host calls the same layout GpuVoxelDist). The key of a voxel is
// a hash of its cell that many cells share (the XOR of the scaled coordinates maps (x, y, z)
// and (−x, −y, z) to one key for very many small cells), so the record carries the cell it
// describes: a voxel is its cell, and the key only says where to look.
struct VoxelDistribution {
  std::int32_t lock_flag;
  std::array<float, 9> transform;  // lower-triangular Cholesky factor of cov, or its fallback
  std::uint32_t point_count;       // 0: slot never used
  std::array<float, 3> mean;
  std::array<float, 9> cov;  // row-major, symmetric
  std::uint32_t last_scan;
  Cell cell;  // the voxel's cell; its key is hash_grid(cell)
  std::uint32_t _pad;
};
static_assert(sizeof(VoxelDistribution) == 112);
static_assert(offsetof(VoxelDistribution, transform) == 4 && offsetof(VoxelDistribution, point_count) == 40 &&
              offsetof(VoxelDistribution, mean) == 44 && offsetof(VoxelDistribution, cov) == 56 &&
              offsetof(VoxelDistribution, last_scan) == 92 && offsetof(VoxelDistribution, cell) == 96);
static_assert(std::is_trivially_copyable_v<VoxelDistribution>);
using GpuVoxelDist = VoxelDistribution;

using Matrix3f = std::array<float, 9>;  // row-major

struct float3 {
  float x, y, z;
};
inline float3 operator+(float3 a, float3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline float3 operator-(float3 a, float3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline float3 operator*(float s, float3 v) { return {s * v.x, s * v.y, s * v.z}; }
inline float dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline float3 cross(float3 a, float3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline bool is_finite(float3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A unit quaternion stored (x, y, z, w).
using Quat4f = std::array<float, 4>;

inline float3 quat_rotate(const Quat4f& q, float3 v) {
  const float3 u{q[0], q[1], q[2]};
  const float3 t = 2.0f * cross(u, v);
  return v + q[3] * t + cross(u, t);
}

inline float3 iso_transform(const Quat4f& q, const std::array<float, 3>& translation, float3 p) {
  return quat_rotate(q, p) + float3{translation[0], translation[1], translation[2]};
}

// floor() of a coordinate as a signed 32-bit cell index. NaN gives 0 and values beyond the
// 32-bit range saturate, so that no point, however wild, leads to undefined behaviour.
inline std::int32_t cell_index(float floored) {
  if (floored >= -2147483648.0f && floored < 2147483648.0f) return static_cast<std::int32_t>(floored);
  if (std::isnan(floored)) return 0;
  return floored < 0.0f ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
}

inline Cell grid_pos(float resolution, float3 p) {
  const float inv = 1.0f / resolution;
  return {cell_index(std::floor(p.x * inv)), cell_index(std::floor(p.y * inv)), cell_index(std::floor(p.z * inv))};
}

inline std::int32_t hash_grid(Cell c) {
  const std::uint32_t h = (static_cast<std::uint32_t>(c.x) * 73856093u) ^ (static_cast<std::uint32_t>(c.y) * 471943u) ^
                          (static_cast<std::uint32_t>(c.z) * 83492791u);
  return std::bit_cast<std::int32_t>(h);
}

inline std::uint32_t hash_fn(std::int32_t key) {
  return ostrel_core::avalanche_mix(std::bit_cast<std::uint32_t>(key));
}

// The 27 cells around g, dz outermost and dx innermost; g itself is the 14th. Coordinates
// wrap like the key arithmetic that consumes them.
inline std::array<Cell, 27> neighbor_cells(Cell g) {
  std::array<Cell, 27> cells{};
  std::size_t i = 0;
  for (int dz = -1; dz <= 1; ++dz) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const auto shift = [](std::int32_t v, int d) {
          return std::bit_cast<std::int32_t>(std::bit_cast<std::uint32_t>(v) + static_cast<std::uint32_t>(d));
        };
        cells[i++] = Cell{shift(g.x, dx), shift(g.y, dy), shift(g.z, dz)};
      }
    }
  }
  return cells;
}

// Lower-triangular factor L (row-major, zeros above the diagonal) of the symmetric A, reading
// only its lower triangle. False when A is not positive definite (or holds NaN).
inline bool cholesky_3x3(const Matrix3f& a, Matrix3f& l) {
  l.fill(0.0f);
  if (!(a[0] > 0.0f)) return false;
  l[0] = std::sqrt(a[0]);
  l[3] = a[3] / l[0];
  l[6] = a[6] / l[0];
  const float l11_sq = a[4] - l[3] * l[3];
  if (!(l11_sq > 0.0f)) return false;
  l[4] = std::sqrt(l11_sq);
  l[7] = (a[7] - l[6] * l[3]) / l[4];
  const float l22_sq = a[8] - (l[6] * l[6] + l[7] * l[7]);
  if (!(l22_sq > 0.0f)) return false;
  l[8] = std::sqrt(l22_sq);
  return true;
}

// Solves (L Lᵀ) x = b.
inline float3 cholesky_solve_3x3(const Matrix3f& l, float3 b) {
  const float y0 = b.x / l[0];
  const float y1 = (b.y - l[3] * y0) / l[4];
  const float y2 = (b.z - l[6] * y0 - l[7] * y1) / l[8];
  const float x2 = y2 / l[8];
  const float x1 = (y1 - l[7] * x2) / l[4];
  const float x0 = (y0 - l[3] * x1 - l[6] * x2) / l[0];
  return {x0, x1, x2};
}

inline float mahalanobis_sq(const Matrix3f& l, float3 d) { return dot(d, cholesky_solve_3x3(l, d)); }

inline Matrix3f regularize_cov(Matrix3f cov) {
  cov[0] += 1e-6f;
  cov[4] += 1e-6f;
  cov[8] += 1e-6f;
  return cov;
}

// Eigenvalues of a symmetric matrix, trigonometric method, reading the upper triangle; in the
// order the method yields them (largest, smallest, middle), not sorted.
inline float3 symmetric_eigen_3x3(const Matrix3f& m) {
  const float a00 = m[0], a01 = m[1], a02 = m[2], a11 = m[4], a12 = m[5], a22 = m[8];
  const float trace = a00 + a11 + a22;
  const float c2 = (a00 * a11 + a00 * a22 + a11 * a22) - (a01 * a01 + a02 * a02 + a12 * a12);
  const float det = a00 * (a11 * a22 - a12 * a12) - a01 * (a01 * a22 - a12 * a02) + a02 * (a01 * a12 - a11 * a02);
  const float p = -trace;
  const float q = c2;
  const float r = -det;
  const float a = (3.0f * q - p * p) / 3.0f;
  const float b = (2.0f * p * p * p - 9.0f * p * q + 27.0f * r) / 27.0f;
  // -a is a sixth of the summed squared differences of the eigenvalues: never negative in
  // exact arithmetic. For an isotropic matrix rounding leaves a at the level of a few ulps of
  // p², on either side of 0: above it, the square roots below would turn every eigenvalue into
  // NaN; below it, the method splits the triple eigenvalue by noise. Within that rounding
  // level the matrix is taken as isotropic.
  const float rounding_level = 8.0f * std::numeric_limits<float>::epsilon() * (p * p);
  float angle = 0.0f;
  float s = 0.0f;
  if (a < -rounding_level) {
    float arg = (-b / 2.0f) / std::sqrt(-a * a * a / 27.0f);
    if (std::isnan(arg)) arg = 1.0f;  // the denominator underflowed together with b
    angle = std::acos(std::clamp(arg, -1.0f, 1.0f));
    s = 2.0f * std::sqrt(-a / 3.0f);
  }
  constexpr float kTwoPi = 6.28318530718f;
  const float shift = p / 3.0f;
  return {s * std::cos(angle / 3.0f) - shift, s * std::cos((angle + kTwoPi) / 3.0f) - shift,
          s * std::cos((angle + 2.0f * kTwoPi) / 3.0f) - shift};
}

// Linear probing for `key` from table position `pos` (where hash_fn puts it, or one past an
// earlier match): the first position holding `key`, or NOT_FOUND when a free slot comes first.
// The table is at most half full, so a free slot always ends the search. Several pool slots
// may hold one key, so a match names a candidate, not yet the voxel.
inline std::uint32_t hashmap_probe(std::int32_t* table_keys, std::uint32_t mask, std::int32_t key, std::uint32_t pos) {
  while (true) {
    const std::int32_t held = std::atomic_ref<std::int32_t>(table_keys[pos]).load(std::memory_order_relaxed);
    if (held == key) return pos;
    if (held == EMPTY_KEY) return NOT_FOUND;
    pos = (pos + 1) & mask;
  }
}

// The pool slot of the first table entry holding `key`, whatever cell it describes: a lookup
// of the table alone. Voxels are found with voxel_lookup.
inline std::uint32_t hashmap_lookup(std::int32_t* table_keys, const std::uint32_t* table_vals,
                                    std::uint32_t table_capacity, std::int32_t key) {
  if (key == EMPTY_KEY) return NOT_FOUND;
  const std::uint32_t mask = table_capacity - 1;
  const std::uint32_t pos = hashmap_probe(table_keys, mask, key, hash_fn(key) & mask);
  return pos == NOT_FOUND ? NOT_FOUND : table_vals[pos];
}

// Goes on from table position `pos` (a candidate for `key`, or NOT_FOUND) to the pool slot of
// the voxel of `cell`: entries whose key matches but whose record describes another cell are
// passed over.
inline std::uint32_t voxel_probe(std::int32_t* table_keys, const std::uint32_t* table_vals,
                                 const VoxelDistribution* dists, std::uint32_t mask, std::int32_t key, Cell cell,
                                 std::uint32_t pos) {
  while (pos != NOT_FOUND) {
    const std::uint32_t slot = table_vals[pos];
    if (dists[slot].cell == cell) return slot;
    pos = hashmap_probe(table_keys, mask, key, (pos + 1) & mask);
  }
  return NOT_FOUND;
}

// The pool slot of the voxel of `cell`, or NOT_FOUND.
inline std::uint32_t voxel_lookup(std::int32_t* table_keys, const std::uint32_t* table_vals,
                                  const VoxelDistribution* dists, std::uint32_t table_capacity, Cell cell) {
  const std::int32_t key = hash_grid(cell);
  if (key == EMPTY_KEY) return NOT_FOUND;
  const std::uint32_t mask = table_capacity - 1;
  return voxel_probe(table_keys, table_vals, dists, mask, key, cell,
                     hashmap_probe(table_keys, mask, key, hash_fn(key) & mask));
}

// A distribution pooled over several voxels.
struct PooledDistribution {
  std::uint32_t count = 0;
  float3 mean{0.0f, 0.0f, 0.0f};
  Matrix3f cov{};
};

// Merges a stored voxel into the pool. The stored covariance is divided by its count, yet it
// is weighted here by count − 1: that is how the pooled spread is defined.
inline void pool_dist(PooledDistribution& acc, const VoxelDistribution& o) {
  if (o.point_count == 0) return;
  const float3 mu2{o.mean[0], o.mean[1], o.mean[2]};
  if (acc.count == 0) {
    acc.count = o.point_count;
    acc.mean = mu2;
    acc.cov = o.cov;
    return;
  }
  const float f1 = static_cast<float>(acc.count);
  const float f2 = static_cast<float>(o.point_count);
  const float ft = f1 + f2;
  const float3 delta = mu2 - acc.mean;
  const float3 new_mean{acc.mean.x + delta.x * f2 / ft, acc.mean.y + delta.y * f2 / ft, acc.mean.z + delta.z * f2 / ft};
  const float g1 = f1 > 1.0f ? f1 - 1.0f : 0.0f;
  const float g2 = f2 > 1.0f ? f2 - 1.0f : 0.0f;
  const float w = f1 * f2 / ft;
  const std::array<float, 3> d{delta.x, delta.y, delta.z};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t i = r * 3 + c;
      acc.cov[i] = (acc.cov[i] * g1 + o.cov[i] * g2 + d[r] * d[c] * w) / (ft - 1.0f);
    }
  }
  acc.mean = new_mean;
  acc.count = acc.count + o.point_count;
}

}  // namespace ostrel_metal::kernels
