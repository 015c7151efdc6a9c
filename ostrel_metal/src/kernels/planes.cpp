#include "kernels/planes.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include "compute/kernel.hpp"
#include "kernels/pieces.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/pool.hpp"

namespace ostrel_metal::kernels {
namespace {

// Points per block: the unit of work handed to a worker and of the record compaction. Small,
// because the points that need a fit cost a hundred times the others.
constexpr std::uint32_t kBlock = kPlaneBlock;

struct PlaneQuery {
  explicit PlaneQuery(const compute::KernelArguments& args)
      : cloud(args.buffer<const Point>(plane_krnl_args::cloud)),
        table_keys(args.buffer<std::int32_t>(plane_krnl_args::table_keys)),
        table_vals(args.buffer<const std::uint32_t>(plane_krnl_args::table_vals)),
        dists(args.buffer<const VoxelDistribution>(plane_krnl_args::dists)),
        params(args.value<PlanesParams>(plane_krnl_args::params)),
        cache(args.buffer<CachedPlane>(plane_krnl_args::cache)),
        cache_epoch(args.value<std::uint32_t>(plane_krnl_args::cache_epoch)),
        cell_fits(args.buffer<CellFit>(plane_krnl_args::cell_fits)),
        cell_fits_mask(static_cast<std::uint32_t>(args.buffer_elements<CellFit>(plane_krnl_args::cell_fits)) - 1) {
    if (args.buffer_elements<CachedPlane>(plane_krnl_args::cache) < params.cloud_size) {
      throw ostrel_core::BrokenInvariant("plane cache smaller than the cloud");
    }
    if (!std::has_single_bit(cell_fits_mask + 1) || cache_epoch >= CellFit::kEpochLimit) {
      throw ostrel_core::BrokenInvariant("plane cache table of fits malformed");
    }
  }

  struct Located {
    float3 p;        // lidar frame
    float3 p_world;
  };
  // Point idx in the lidar frame and in the world; none when its world position is not finite.
  std::optional<Located> locate(std::uint32_t idx) const {
    const Point& point = cloud[idx];
    const float3 p{point.x, point.y, point.z};
    const float3 p_imu = iso_transform(params.lidar_to_imu_quat, params.lidar_to_imu_pos, p);
    const float3 p_world = iso_transform(params.pose_quat, params.pose_pos, p_imu);
    if (!is_finite(p_world)) return std::nullopt;
    return Located{p, p_world};
  }

  // The plane of point idx's cell: from the point's entry when it holds a fit of that cell in
  // the current map state, else from the table of fits by cell, else fitted (and remembered in
  // both).
  const Plane& plane_in(std::uint32_t idx, Cell cell, std::uint32_t& fits) const {
    CachedPlane& entry = cache[idx];
    if (entry.epoch != cache_epoch || !(entry.cell == cell)) {
      entry = CachedPlane{cell, cache_epoch, shared_fit(cell, fits)};
    }
    return entry.plane;
  }

  // The fit of `cell`, through the table shared by the workers. A fit is a function of the cell
  // and the map alone, so whoever computes it gets the same bits: a worker that finds the cell
  // being fitted by another, or no free slot nearby, fits it itself rather than wait.
  Plane shared_fit(Cell cell, std::uint32_t& fits) const {
    const std::uint32_t current = cache_epoch * 4;
    std::uint32_t pos = cell_hash(cell) & cell_fits_mask;
    for (std::uint32_t probe = 0; probe < kMaxCellProbes; ++probe, pos = (pos + 1) & cell_fits_mask) {
      CellFit& slot = cell_fits[pos];
      std::atomic_ref<std::uint32_t> stamp(slot.stamp);
      std::uint32_t seen = stamp.load(std::memory_order_acquire);
      if (seen / 4 != cache_epoch) {
        // Acquire on failure too: the stamp then read may say the slot is ready to be read.
        if (stamp.compare_exchange_strong(seen, current + CellFit::kClaimed, std::memory_order_acquire)) {
          slot.cell = cell;
          slot.plane = fit_or_none(cell);
          ++fits;
          stamp.store(current + CellFit::kReady, std::memory_order_release);
          return slot.plane;
        }
        // Another worker took the slot first; `seen` now holds its stamp.
      }
      if (seen == current + CellFit::kClaimed) break;
      if (slot.cell == cell) return slot.plane;
    }
    ++fits;
    return fit_or_none(cell);
  }

  Plane fit_or_none(Cell cell) const { return fit_around(cell).value_or(Plane{{0.0f, 0.0f, 0.0f}, kNoPlane}); }

  static std::uint32_t cell_hash(Cell c) {
    return ostrel_core::avalanche_mix(static_cast<std::uint32_t>(hash_grid(c)) ^
                                      (std::bit_cast<std::uint32_t>(c.z) * 0x9e3779b9u));
  }

  // The record of point idx, when it has a plane close enough; `fits` counts the fits made.
  std::optional<PointNormal> record(std::uint32_t idx, std::uint32_t& fits) const {
    const std::optional<Located> at = locate(idx);
    if (!at) return std::nullopt;
    const Plane& plane = plane_in(idx, grid_pos(params.resolution, at->p_world), fits);
    if (std::isnan(plane.d)) return std::nullopt;
    const float3 p = at->p;
    const float dist = plane_point_dist(plane, at->p_world);
    // Keeps a point only when it lies closer to the plane than a ninth of its range.
    const float score = 1.0f - 0.9f * std::fabs(dist) / std::sqrt(std::max(dot(p, p), 1e-9f));
    if (!(score > 0.9f)) return std::nullopt;
    return PointNormal{p.x, p.y, p.z, dist, plane.normal.x, plane.normal.y, plane.normal.z, 0.0f};
  }

  // The plane of the distributions pooled over the 27 voxels around `cell`.
  std::optional<Plane> fit_around(Cell cell) const {
    // The 27 lookups and the voxel reads are scattered over the table and the pool: their
    // memory is requested for all cells first, so that the waits overlap.
    const std::array<Cell, 27> cells = neighbor_cells(cell);
    const std::uint32_t mask = params.table_cap - 1;
    std::array<std::int32_t, 27> keys;
    std::array<std::uint32_t, 27> first_slots;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      keys[i] = hash_grid(cells[i]);
      first_slots[i] = hash_fn(keys[i]) & mask;
      __builtin_prefetch(&table_keys[first_slots[i]]);
      __builtin_prefetch(&table_vals[first_slots[i]]);
    }
    // The first table entry of each key is usually the voxel of that cell; its record
    // is requested here and checked below, where an entry of another cell with the same key
    // sends the search on along the probe chain.
    std::array<std::uint32_t, 27> candidates;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      candidates[i] = keys[i] == EMPTY_KEY ? NOT_FOUND : hashmap_probe(table_keys, mask, keys[i], first_slots[i]);
      if (candidates[i] == NOT_FOUND) continue;
      // What the pooling reads: the count, mean and covariance, and the cell after them.
      const auto* record = reinterpret_cast<const char*>(&dists[table_vals[candidates[i]]]);
      static_assert(offsetof(VoxelDistribution, cell) + sizeof(Cell) - offsetof(VoxelDistribution, point_count) <= 128);
      __builtin_prefetch(record + offsetof(VoxelDistribution, point_count));
      __builtin_prefetch(record + offsetof(VoxelDistribution, point_count) + 64);
      __builtin_prefetch(record + offsetof(VoxelDistribution, cell) + sizeof(Cell) - 1);
    }
    PooledDistribution pooled;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const std::uint32_t slot = voxel_probe(table_keys, table_vals, dists, mask, keys[i], cells[i], candidates[i]);
      if (slot == NOT_FOUND) continue;
      const VoxelDistribution& voxel = dists[slot];
      if (voxel.point_count == 0) continue;
      pool_dist(pooled, voxel);
    }
    return plane_fit(pooled, params.flatness_threshold);
  }

  static constexpr float kNoPlane = std::numeric_limits<float>::quiet_NaN();
  static constexpr std::uint32_t kMaxCellProbes = 16;

  const Point* cloud;
  std::int32_t* table_keys;
  const std::uint32_t* table_vals;
  const VoxelDistribution* dists;
  PlanesParams params;
  CachedPlane* cache;
  std::uint32_t cache_epoch;
  CellFit* cell_fits;
  std::uint32_t cell_fits_mask;
};

// One thread per point. A point whose cell's fit the cache holds for this map state takes it
// from there; the others are fitted. The records are emitted in point order, so that
// registration sees the same measurements in the same order on every run: each block of points
// packs its records at the start of its own stretch of the output, then the stretches are
// closed up in block order.
void plane_krnl(const compute::KernelArguments& args, const compute::Grid& grid) {
  const PlaneQuery query(args);
  std::uint32_t* out_size = args.buffer<std::uint32_t>(plane_krnl_args::out_size);
  PointNormal* out = args.buffer<PointNormal>(plane_krnl_args::out);
  std::uint32_t* block_records = args.buffer<std::uint32_t>(plane_krnl_args::block_records);
  std::atomic_ref<std::uint32_t> fits_made(*args.buffer<std::uint32_t>(plane_krnl_args::fits));
  const std::uint32_t blocks_per_task = args.value<std::uint32_t>(plane_krnl_args::blocks_per_task);
  const std::uint32_t points = std::min(grid.thread_count(), query.params.cloud_size);
  const std::uint32_t blocks = (points + kBlock - 1) / kBlock;
  if (args.buffer_elements<std::uint32_t>(plane_krnl_args::block_records) < blocks) {
    throw ostrel_core::BrokenInvariant("plane query scratch smaller than the cloud");
  }

  ostrel_core::pool::for_each_index(
      blocks,
      [&](std::size_t block) {
        const std::uint32_t begin = static_cast<std::uint32_t>(block) * kBlock;
        const std::uint32_t end = std::min(points, begin + kBlock);
        std::uint32_t written = 0;
        std::uint32_t fits = 0;
        for (std::uint32_t idx = begin; idx < end; ++idx) {
          if (const std::optional<PointNormal> record = query.record(idx, fits)) out[begin + written++] = *record;
        }
        block_records[block] = written;
        fits_made.fetch_add(fits, std::memory_order_relaxed);
      },
      blocks_per_task);

  std::uint32_t total = 0;
  for (std::uint32_t block = 0; block < blocks; ++block) {
    const std::uint32_t begin = block * kBlock;
    const std::uint32_t count = block_records[block];
    if (total != begin && count > 0) std::memmove(out + total, out + begin, count * sizeof(PointNormal));
    total += count;
  }
  std::atomic_ref<std::uint32_t>(*out_size).fetch_add(total, std::memory_order_relaxed);
}

constexpr std::string_view kRelies[] = {"common"};
constexpr compute::KernelEntry kKernels[] = {
    {"plane_krnl", &plane_krnl},
};

}  // namespace

const compute::ShaderPiece& planes_piece() {
  static const compute::ShaderPiece piece{"planes", kRelies, kKernels};
  return piece;
}

}  // namespace ostrel_metal::kernels
