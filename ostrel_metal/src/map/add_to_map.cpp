#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <tuple>
#include <vector>

#include "kernels/common.hpp"
#include "kernels/hashmap.hpp"
#include "kernels/localmap.hpp"
#include "map/duration_text.hpp"
#include "map/gpu_map.hpp"
#include "map/gpu_phase.hpp"
#include "map/kernel_pose.hpp"
#include "map/key_sort.hpp"
#include "map/table_edit.hpp"
#include "map/map_cell.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/pool.hpp"
#include "ostrel_metal/add_to_map.hpp"
#include "pipeline_set.hpp"

namespace ostrel_metal {

using buffer::MetalBuffer;
using Clock = std::chrono::steady_clock;
using ostrel_core::Error;

namespace {

constexpr std::string_view kLogTarget = "ostrel_metal::map";
constexpr std::size_t kCellGrain = 4096;
constexpr std::size_t kFewCells = 8;

// Scratch buffers grow to half again the largest scan seen, so that steady-state insertions
// allocate nothing; the sort array is kept at a power of two of entries. All new buffers are
// made before any old one is let go, so a refusal leaves the map as it was.
void grow_scratch(GpuMap& map, const stream::Stream& stream, std::size_t n, std::size_t sort_entries) {
  const auto grown = std::max(n, static_cast<std::size_t>(static_cast<float>(n) * 1.5f));
  if (map.scratch_cap < n) {
    MetalBuffer keys(stream, sizeof(std::int32_t), grown);
    MetalBuffer indices(stream, sizeof(std::uint32_t), grown);
    MetalBuffer packed(stream, sizeof(std::uint64_t), std::max(grown, sort_entries));
    MetalBuffer run_starts(stream, sizeof(std::uint32_t), grown);
    MetalBuffer run_ends(stream, sizeof(std::uint32_t), grown);
    MetalBuffer unique_keys(stream, sizeof(std::int32_t), grown);
    MetalBuffer sorted_points(stream, sizeof(kernels::Point), grown);
    MetalBuffer world_points(stream, sizeof(kernels::float3), grown);
    map.keys = std::move(keys);
    map.indices = std::move(indices);
    map.packed = std::move(packed);
    map.run_starts = std::move(run_starts);
    map.run_ends = std::move(run_ends);
    map.unique_keys = std::move(unique_keys);
    map.sorted_points = std::move(sorted_points);
    map.world_points = std::move(world_points);
    map.scratch_cap = grown;
  }
  if (map.packed.capacity() < sort_entries) {
    map.packed = MetalBuffer(stream, sizeof(std::uint64_t), std::max(grown, sort_entries));
  }
}

// The table is rebuilt whole after an insertion that claimed more pool slots than this; below,
// the entries of the claimed slots are edited in place, which costs a few probes per claim
// instead of a pass over the whole table and pool.
std::uint32_t table_edit_limit(const GpuMap& map) { return std::max<std::uint32_t>(map.dist_cap / 32, 256); }

void encode_table_rebuild(GpuPhase& phase, const GpuMap& map) {
  {
    namespace a = kernels::hashmap_init_args;
    phase.kernel(KernelSlot::hashmap_init)
        .buffer(a::table_keys, map.table_keys)
        .value(a::capacity, map.table_cap)
        .dispatch(map.table_cap)
        .barrier();
  }
  {
    namespace a = kernels::rebuild_hashmap_keyed_args;
    phase.kernel(KernelSlot::rebuild_hashmap_keyed)
        .buffer(a::table_keys, map.table_keys)
        .buffer(a::table_vals, map.table_vals)
        .buffer(a::dist_keys, map.dist_keys)
        .value(a::valid_size, map.dist_cap)
        .value(a::table_cap, map.table_cap);
    phase.dispatch(map.dist_cap);
  }
}

// New voxels claim the pool slots from the cursor on: notes the cursor and the keys that the
// next `slots` slots hold before the insertion overwrites them.
void remember_claimable_keys(GpuMap& map, std::uint32_t slots) {
  const std::uint32_t cursor = map.add_cursor.elements<const std::uint32_t>()[0];
  const std::span<const std::int32_t> dist_keys = map.dist_keys.elements<const std::int32_t>();
  const std::uint32_t claimable = std::min(slots, map.dist_cap);
  map.claimed_slots_from = cursor;
  map.claimed_old_keys.resize(claimable);
  for (std::uint32_t c = 0; c < claimable; ++c) map.claimed_old_keys[c] = dist_keys[(cursor + c) & (map.dist_cap - 1)];
}

// Moves the table entries of the slots that this insertion claimed from their old keys to
// their new ones; false, with the table untouched, when it claimed more slots than were noted.
bool edit_table_for_claims(GpuMap& map) {
  const std::uint32_t claims = map.add_cursor.elements<const std::uint32_t>()[0] - map.claimed_slots_from;
  const std::uint32_t claimed_slots = std::min(claims, map.dist_cap);
  if (claimed_slots > map.claimed_old_keys.size()) return false;
  const std::span<const std::int32_t> dist_keys = map.dist_keys.elements<const std::int32_t>();
  const HashTable table{map.table_keys.elements<std::int32_t>().data(), map.table_vals.elements<std::uint32_t>().data(),
                        map.table_cap - 1};
  for (std::uint32_t c = 0; c < claimed_slots; ++c) {
    const std::uint32_t slot = (map.claimed_slots_from + c) & (map.dist_cap - 1);
    if (map.claimed_old_keys[c] != kernels::EMPTY_KEY) table_erase(table, map.claimed_old_keys[c], slot);
    if (dist_keys[slot] != kernels::EMPTY_KEY) table_insert(table, dist_keys[slot], slot);
  }
  return true;
}

bool cell_less(const kernels::Cell& a, const kernels::Cell& b) {
  return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
}

// Cuts the n sorted points into voxels, writing each voxel's key, start and end; returns the
// number of voxels. A voxel is one cell, and distinct cells may share a key, so the points of
// one key are first ordered by cell (then by point index, as the sort left them) and cut
// wherever the key or the cell changes. Cells come from the same world positions that gave
// the keys.
std::uint32_t cut_runs(const GpuMap& map, const kernels::BuildVoxelsParams& params, std::uint32_t n) {
  map.keys.check_elem_size(sizeof(std::int32_t));
  if (map.keys.capacity() < n || map.indices.capacity() < n || map.run_starts.capacity() < n ||
      map.run_ends.capacity() < n || map.unique_keys.capacity() < n || map.world_points->capacity() < n) {
    throw ostrel_core::BrokenInvariant("insertion scratch smaller than the scan");
  }
  const std::int32_t* keys = map.keys.elements<const std::int32_t>().data();
  std::uint32_t* indices = map.indices.elements<std::uint32_t>().data();
  std::uint32_t* starts = map.run_starts.elements<std::uint32_t>().data();
  std::uint32_t* ends = map.run_ends.elements<std::uint32_t>().data();
  std::int32_t* unique_keys = map.unique_keys.elements<std::int32_t>().data();
  const kernels::float3* world = map.world_points->elements<const kernels::float3>().data();

  const auto cells = std::make_unique_for_overwrite<kernels::Cell[]>(n);
  ostrel_core::pool::for_each_chunk(n, kCellGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) cells[i] = kernels::grid_pos(params.resolution, world[indices[i]]);
  });

  std::uint32_t runs = 0;
  const auto add_run = [&](std::int32_t key, std::uint32_t start, std::uint32_t end) {
    starts[runs] = start;
    ends[runs] = end;
    unique_keys[runs] = key;
    ++runs;
  };
  std::vector<kernels::Cell> shared_key_cells;  // the distinct cells of one key
  std::vector<std::uint8_t> cell_of_point;      // each point's place among them
  std::vector<std::uint32_t> regrouped;         // that key's points, cell by cell
  for (std::uint32_t begin = 0; begin < n;) {
    const std::int32_t key = keys[begin];
    std::uint32_t end = begin + 1;
    bool one_cell = true;
    for (; end < n && keys[end] == key; ++end) one_cell = one_cell && cells[end] == cells[begin];
    if (one_cell) {
      add_run(key, begin, end);
      begin = end;
      continue;
    }
    // A key stands for a few cells of one scan (the keys of the cells near the origin come in
    // groups of up to 8): the points are counted into their cells' places. Keys of more cells
    // than that are sorted.
    shared_key_cells.clear();
    cell_of_point.resize(end - begin);
    for (std::uint32_t i = begin; i < end && shared_key_cells.size() <= kFewCells; ++i) {
      const auto found = std::ranges::find(shared_key_cells, cells[i]);
      cell_of_point[i - begin] = static_cast<std::uint8_t>(found - shared_key_cells.begin());
      if (found == shared_key_cells.end()) shared_key_cells.push_back(cells[i]);
    }
    regrouped.resize(end - begin);
    if (shared_key_cells.size() <= kFewCells) {
      std::array<std::uint8_t, kFewCells> order;
      std::iota(order.begin(), order.begin() + shared_key_cells.size(), std::uint8_t{0});
      std::sort(order.begin(), order.begin() + shared_key_cells.size(),
                [&](std::uint8_t a, std::uint8_t b) { return cell_less(shared_key_cells[a], shared_key_cells[b]); });
      std::array<std::uint32_t, kFewCells> first{};  // where each cell's points go in `regrouped`
      for (const std::uint8_t place : cell_of_point) ++first[place];
      std::uint32_t start = 0;
      for (std::size_t r = 0; r < shared_key_cells.size(); ++r) {
        const std::uint32_t count = first[order[r]];
        first[order[r]] = start;
        add_run(key, begin + start, begin + start + count);
        start += count;
      }
      for (std::uint32_t i = begin; i < end; ++i) regrouped[first[cell_of_point[i - begin]]++] = indices[i];
    } else {
      std::vector<std::uint32_t> by_cell(end - begin);
      std::iota(by_cell.begin(), by_cell.end(), begin);
      std::ranges::sort(by_cell, [&](std::uint32_t a, std::uint32_t b) {
        return cell_less(cells[a], cells[b]) || (cells[a] == cells[b] && a < b);
      });
      for (std::uint32_t j = 0; j < by_cell.size(); ++j) {
        if (j == 0 || !(cells[by_cell[j]] == cells[by_cell[j - 1]])) {
          if (j > 0) ends[runs - 1] = begin + j;
          add_run(key, begin + j, end);
        }
        regrouped[j] = indices[by_cell[j]];
      }
    }
    std::ranges::copy(regrouped, indices + begin);
    begin = end;
  }
  return runs;
}

}  // namespace

void add_to_map(const stream::Stream& stream, const MetalBuffer& cloud, const std::array<double, 3>& translation,
                const types::Quaternion& rotation) {
  const Clock::time_point start = Clock::now();
  const std::array<float, 4> pose_quat = kernel_rotation(rotation, "add_to_map");
  const std::array<float, 3> pose_trans = kernel_translation(translation, "add_to_map");

  with_map_lock([&](MapAccess& access) {
    if (!access.map) throw Error("Map not initialised");
    GpuMap& map = *access.map;
    map.scan_counter += 1;

    const std::size_t count = cloud.len();
    if (count == 0) return;
    cloud.check_elem_size(sizeof(kernels::Point));
    map.version = next_map_version();
    if (count > std::numeric_limits<std::int32_t>::max()) {
      throw Error::format("add_to_map: a scan of {} points is more than one insertion takes", count);
    }
    const auto n = static_cast<std::uint32_t>(count);
    const std::uint32_t sort_entries = std::bit_ceil(n);
    grow_scratch(map, stream, n, sort_entries);

    kernels::BuildVoxelsParams params{};
    params.pose_quat = pose_quat;
    params.pose_trans = pose_trans;
    params.resolution = map.resolution;
    params.scan_number = map.scan_counter;
    params.sensitivity = map.sensitivity;
    params.min_dist = map.min_dist;
    params.unique_key_count = n;
    params.table_cap = map.table_cap;
    params.dist_cap = map.dist_cap;

    const Clock::time_point keys_start = Clock::now();
    const PipelineSet& pipelines = ensure_pipelines(stream.device());
    {
      namespace a = kernels::calculate_keys_args;
      GpuPhase keys_phase(stream, pipelines);
      keys_phase.kernel(KernelSlot::calculate_keys)
          .buffer(a::cloud, cloud)
          .buffer(a::keys, map.keys)
          .buffer(a::indices, map.indices)
          .value(a::params, params)
          .buffer(a::world, *map.world_points)
          .dispatch(n);
      keys_phase.commit();
    }
    const Clock::time_point keys_end = Clock::now();

    sort_keys(map.keys, map.indices, map.packed, n, map.sort_counts);
    const std::uint32_t voxels = cut_runs(map, params, n);
    const Clock::time_point sort_end = Clock::now();

    // Both phases are set up before the rewrite begins, so that a refusal of the device leaves
    // the map as it was; the second runs only when the table must be rebuilt whole.
    GpuPhase rebuild_phase(stream, pipelines);
    {
      GpuPhase build_phase(stream, pipelines);
      {
        namespace a = kernels::reorder_points_args;
        build_phase.kernel(KernelSlot::reorder_points)
            .buffer(a::cloud, cloud)
            .buffer(a::sorted_points, map.sorted_points)
            .buffer(a::indices, map.indices)
            .value(a::params, params)
            .buffer(a::world, *map.world_points)
            .dispatch(n)
            .barrier();
      }
      {
        namespace a = kernels::build_voxels_args;
        kernels::BuildVoxelsParams voxel_params = params;
        voxel_params.unique_key_count = voxels;
        build_phase.kernel(KernelSlot::build_voxels)
            .buffer(a::sorted_points, map.sorted_points)
            .buffer(a::indices, map.indices)
            .buffer(a::run_starts, map.run_starts)
            .buffer(a::run_ends, map.run_ends)
            .buffer(a::unique_keys, map.unique_keys)
            .buffer(a::table_keys, map.table_keys)
            .buffer(a::table_vals, map.table_vals)
            .buffer(a::dists, map.dists)
            .buffer(a::dist_keys, map.dist_keys)
            .buffer(a::add_cursor, map.add_cursor)
            .value(a::params, voxel_params)
            .dispatch(voxels)
            .barrier();
      }
      remember_claimable_keys(map, std::min(voxels, table_edit_limit(map)));
      access.rewriting = true;
      build_phase.commit_and_wait();
    }
    if (!edit_table_for_claims(map)) {
      encode_table_rebuild(rebuild_phase, map);
      rebuild_phase.commit_and_wait();
    }
    access.rewriting = false;
    const Clock::time_point build_end = Clock::now();

    if (ostrel_core::log::enabled(ostrel_core::log::Level::Info, kLogTarget)) {
      ostrel_core::log::info(kLogTarget, "[Metal] add_to_map: total={}, keys={}, sort={}, build+rebuild={}",
                             duration_text(build_end - start), duration_text(keys_end - keys_start),
                             duration_text(sort_end - keys_end), duration_text(build_end - sort_end));
    }
  });
}

}  // namespace ostrel_metal
