#include "kernels/localmap.hpp"

#include <utility>
#include <vector>

#include "compute/kernel.hpp"
#include "kernels/common.hpp"
#include "kernels/pieces.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/pool.hpp"

namespace ostrel_metal::kernels {
namespace {

float3 position(const Point& p) { return {p.x, p.y, p.z}; }

// Every point's voxel key in the world frame. A point that is not finite there gets
// EMPTY_KEY, which no voxel holds, so it cannot spoil a distribution.
struct CalculateKeys {
  static constexpr std::size_t threads_per_task = compute::kLightThreadsPerTask;

  explicit CalculateKeys(const compute::KernelArguments& args)
      : cloud(args.buffer<const Point>(calculate_keys_args::cloud)),
        keys(args.buffer<std::int32_t>(calculate_keys_args::keys)),
        indices(args.buffer<std::uint32_t>(calculate_keys_args::indices)),
        params(args.value<BuildVoxelsParams>(calculate_keys_args::params)),
        world(args.buffer<float3>(calculate_keys_args::world)) {
    if (args.buffer_elements<float3>(calculate_keys_args::world) < params.unique_key_count) {
      throw ostrel_core::BrokenInvariant("world positions smaller than the cloud");
    }
  }

  void operator()(std::uint32_t idx) const {
    if (idx >= params.unique_key_count) return;
    const float3 at = world_position(params, cloud[idx]);
    world[idx] = at;
    keys[idx] = is_finite(at) ? hash_grid(grid_pos(params.resolution, at)) : EMPTY_KEY;
    indices[idx] = idx;
  }

  const Point* cloud;
  std::int32_t* keys;
  std::uint32_t* indices;
  BuildVoxelsParams params;
  float3* world;
};

// The cloud in key order, moved to the world frame.
struct ReorderPoints {
  static constexpr std::size_t threads_per_task = compute::kLightThreadsPerTask;

  explicit ReorderPoints(const compute::KernelArguments& args)
      : cloud(args.buffer<const Point>(reorder_points_args::cloud)),
        sorted_points(args.buffer<Point>(reorder_points_args::sorted_points)),
        indices(args.buffer<const std::uint32_t>(reorder_points_args::indices)),
        params(args.value<BuildVoxelsParams>(reorder_points_args::params)),
        world(args.buffer<const float3>(reorder_points_args::world)) {
    if (args.buffer_elements<float3>(reorder_points_args::world) < params.unique_key_count) {
      throw ostrel_core::BrokenInvariant("world positions smaller than the cloud");
    }
  }

  void operator()(std::uint32_t idx) const {
    if (idx >= params.unique_key_count) return;
    Point p = cloud[indices[idx]];
    const float3 at = world[indices[idx]];
    p.x = at.x;
    p.y = at.y;
    p.z = at.z;
    sorted_points[idx] = p;
  }

  const Point* cloud;
  Point* sorted_points;
  const std::uint32_t* indices;
  BuildVoxelsParams params;
  const float3* world;
};

float non_negative_sqrt(float v) { return v > 0.0f ? std::sqrt(v) : 0.0f; }

// The Cholesky factor of cov, or, when it has none, the square roots of its eigenvalues on
// the diagonal (in the eigen routine's order).
Matrix3f transform_of(const Matrix3f& cov) {
  Matrix3f l;
  if (cholesky_3x3(cov, l)) return l;
  const float3 eigen = symmetric_eigen_3x3(cov);
  Matrix3f diagonal{};
  diagonal[0] = non_negative_sqrt(eigen.x);
  diagonal[4] = non_negative_sqrt(eigen.y);
  diagonal[8] = non_negative_sqrt(eigen.z);
  return diagonal;
}

struct ScanDistribution {
  float3 mean;
  Matrix3f cov;
};

// Mean and covariance (divided by m) of a voxel's points, in two passes.
ScanDistribution scan_distribution(const Point* points, std::uint32_t start, std::uint32_t end) {
  const float m = static_cast<float>(end - start);
  float3 sum{0.0f, 0.0f, 0.0f};
  for (std::uint32_t i = start; i < end; ++i) sum = sum + position(points[i]);
  const float3 mean{sum.x / m, sum.y / m, sum.z / m};
  float xx = 0.0f, xy = 0.0f, xz = 0.0f, yy = 0.0f, yz = 0.0f, zz = 0.0f;
  for (std::uint32_t i = start; i < end; ++i) {
    const float3 d = position(points[i]) - mean;
    xx += d.x * d.x;
    xy += d.x * d.y;
    xz += d.x * d.z;
    yy += d.y * d.y;
    yz += d.y * d.z;
    zz += d.z * d.z;
  }
  xx /= m;
  xy /= m;
  xz /= m;
  yy /= m;
  yz /= m;
  zz /= m;
  return {mean, {xx, xy, xz, xy, yy, yz, xz, yz, zz}};
}

// Blends the scan's distribution of a voxel into its stored record, weighted by how well
// the scan's mean fits the stored distribution; a mean that does not fit at all changes
// nothing but the voxel's last scan.
void blend_into(VoxelDistribution& d, const ScanDistribution& scan, std::uint32_t m, const BuildVoxelsParams& params) {
  d.last_scan = params.scan_number;
  const float3 stored_mean{d.mean[0], d.mean[1], d.mean[2]};
  const float3 delta = stored_mean - scan.mean;
  const float decay = std::max(1.0f, std::log(static_cast<float>(d.point_count)));
  const float s_eff = params.sensitivity / decay;
  Matrix3f l;
  const float m_sq = cholesky_3x3(regularize_cov(d.cov), l) ? mahalanobis_sq(l, delta) : dot(delta, delta);
  const float alpha = std::exp(-m_sq / (2.0f * s_eff));
  if (!(alpha >= 1e-5f)) return;
  const float keep = 1.0f - alpha;
  const float cross_weight = alpha * keep;
  const std::array<float, 3> scan_mean{scan.mean.x, scan.mean.y, scan.mean.z};
  const std::array<float, 3> dv{delta.x, delta.y, delta.z};
  Matrix3f cov;
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t i = r * 3 + c;
      cov[i] = d.cov[i] * keep + scan.cov[i] * alpha + dv[r] * dv[c] * cross_weight;
    }
  }
  for (std::size_t i = 0; i < 3; ++i) d.mean[i] = d.mean[i] * keep + scan_mean[i] * alpha;
  d.cov = cov;
  d.transform = transform_of(cov);
  d.point_count += m;
}

// The voxels of a scan, one thread each; a voxel is found in the map by its cell, the key
// only leading to the candidates. On a GPU the slot claims of new voxels race with
// each other (when one insertion brings more new voxels than the pool holds) and with the
// updates of found voxels (when a claim wraps onto a slot updated in the same insertion), and
// records would tear. Here one legal schedule runs, the same every time: found voxels are
// updated in parallel (their slots are distinct), then new voxels claim slots in voxel
// order, a later claim overwriting an earlier one whole, record and key together. The claims
// are numbered by a prefix sum so that they too run in parallel: only the last claim of each
// slot writes.
//
// Voxels per block: the unit of work handed to a worker (a found voxel costs a lookup and a
// blend with two factorisations, so a few dozen make a task) and of the claim bookkeeping.
constexpr std::uint32_t kVoxelBlock = 64;
constexpr std::uint64_t kFewClaims = 256;

struct BlockClaims {
  std::uint32_t new_voxels = 0;
  std::uint32_t first_claim = 0;  // claims before this block, within this insertion
  std::uint64_t is_new = 0;       // bit i: voxel i of the block is new
};
static_assert(kVoxelBlock == 64, "one bit per voxel of a block in is_new");

void build_voxels(const compute::KernelArguments& args, const compute::Grid& grid) {
  namespace a = build_voxels_args;
  const Point* points = args.buffer<const Point>(a::sorted_points);
  const std::uint32_t* run_starts = args.buffer<const std::uint32_t>(a::run_starts);
  const std::uint32_t* run_ends = args.buffer<const std::uint32_t>(a::run_ends);
  const std::int32_t* unique_keys = args.buffer<const std::int32_t>(a::unique_keys);
  std::int32_t* table_keys = args.buffer<std::int32_t>(a::table_keys);
  const std::uint32_t* table_vals = args.buffer<const std::uint32_t>(a::table_vals);
  VoxelDistribution* dists = args.buffer<VoxelDistribution>(a::dists);
  std::int32_t* dist_keys = args.buffer<std::int32_t>(a::dist_keys);
  std::uint32_t* add_cursor = args.buffer<std::uint32_t>(a::add_cursor);
  const BuildVoxelsParams params = args.value<BuildVoxelsParams>(a::params);

  const auto voxel_has_points = [&](std::uint32_t idx) {
    return idx < params.unique_key_count && run_ends[idx] > run_starts[idx] && unique_keys[idx] != EMPTY_KEY;
  };
  // Every point of a run lies in one cell (the host cuts runs by cell as well as by key).
  const auto voxel_cell = [&](std::uint32_t idx) {
    return grid_pos(params.resolution, position(points[run_starts[idx]]));
  };
  const std::uint32_t threads = grid.thread_count();
  const std::size_t block_count = (std::size_t{threads} + kVoxelBlock - 1) / kVoxelBlock;
  const auto block_range = [&](std::size_t block) {
    const auto begin = static_cast<std::uint32_t>(block * kVoxelBlock);
    return std::pair{begin, std::min(threads, begin + kVoxelBlock)};
  };

  std::vector<BlockClaims> blocks(block_count);
  ostrel_core::pool::for_each_index(
      block_count,
      [&](std::size_t block) {
        BlockClaims& claims = blocks[block];
        const auto [begin, end] = block_range(block);
        for (std::uint32_t idx = begin; idx < end; ++idx) {
          if (!voxel_has_points(idx)) continue;
          const std::uint32_t slot = voxel_lookup(table_keys, table_vals, dists, params.table_cap, voxel_cell(idx));
          if (slot == NOT_FOUND) {
            claims.is_new |= std::uint64_t{1} << (idx - begin);
            ++claims.new_voxels;
            continue;
          }
          const std::uint32_t start = run_starts[idx];
          const std::uint32_t end_point = run_ends[idx];
          blend_into(dists[slot], scan_distribution(points, start, end_point), end_point - start, params);
        }
      },
      1);

  std::uint64_t total_new = 0;
  for (BlockClaims& claims : blocks) {
    claims.first_claim = static_cast<std::uint32_t>(total_new);
    total_new += claims.new_voxels;
  }
  if (total_new == 0) return;

  std::atomic_ref<std::uint32_t> cursor(*add_cursor);
  const std::uint32_t first_cursor = cursor.load(std::memory_order_relaxed);
  const std::uint32_t slot_mask = params.dist_cap - 1;
  // A scan of a mapped place brings a few new voxels, not worth handing out.
  const std::size_t claim_blocks_per_task = total_new <= kFewClaims ? block_count : 1;
  ostrel_core::pool::for_each_index(
      block_count,
      [&](std::size_t block) {
        const BlockClaims& claims = blocks[block];
        std::uint64_t claim = claims.first_claim;
        const auto [begin, end] = block_range(block);
        for (std::uint32_t idx = begin; idx < end; ++idx) {
          if ((claims.is_new >> (idx - begin) & 1u) == 0) continue;
          const std::uint64_t this_claim = claim++;
          // A later claim of this insertion takes the same slot and overwrites this one.
          if (this_claim + params.dist_cap < total_new) continue;
          const std::uint32_t slot = (first_cursor + static_cast<std::uint32_t>(this_claim)) & slot_mask;
          const std::uint32_t start = run_starts[idx];
          const std::uint32_t end_point = run_ends[idx];
          const ScanDistribution scan = scan_distribution(points, start, end_point);
          VoxelDistribution& d = dists[slot];
          d.mean = {scan.mean.x, scan.mean.y, scan.mean.z};
          d.cov = scan.cov;
          d.point_count = end_point - start;
          d.last_scan = params.scan_number;
          d.transform = transform_of(scan.cov);
          d.cell = voxel_cell(idx);
          dist_keys[slot] = unique_keys[idx];
          std::atomic_ref<std::int32_t>(d.lock_flag).store(0, std::memory_order_relaxed);
        }
      },
      claim_blocks_per_task);
  cursor.fetch_add(static_cast<std::uint32_t>(total_new), std::memory_order_relaxed);
}

constexpr std::string_view kRelies[] = {"common"};
constexpr compute::KernelEntry kKernels[] = {
    {"calculate_keys", &compute::run_per_thread<CalculateKeys>},
    {"reorder_points", &compute::run_per_thread<ReorderPoints>},
    {"build_voxels", &build_voxels},
};

}  // namespace

const compute::ShaderPiece& localmap_piece() {
  static const compute::ShaderPiece piece{"localmap", kRelies, kKernels};
  return piece;
}

}  // namespace ostrel_metal::kernels
