#include <bit>
#include <chrono>
#include <limits>

#include "kernels/common.hpp"
#include "kernels/hashmap.hpp"
#include "kernels/localmap.hpp"
#include "map/duration_text.hpp"
#include "map/gpu_map.hpp"
#include "map/gpu_phase.hpp"
#include "map/kernel_pose.hpp"
#include "map/key_sort.hpp"
#include "map/map_cell.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_metal/add_to_map.hpp"
#include "pipeline_set.hpp"

namespace ostrel_metal {

using buffer::MetalBuffer;
using Clock = std::chrono::steady_clock;
using ostrel_core::Error;

namespace {

constexpr std::string_view kLogTarget = "ostrel_metal::map";

// Scratch buffers grow to half again the largest scan seen, so that steady-state insertions
// allocate nothing; the sort array also needs a power of two of entries. All new buffers are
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
    map.keys = std::move(keys);
    map.indices = std::move(indices);
    map.packed = std::move(packed);
    map.run_starts = std::move(run_starts);
    map.run_ends = std::move(run_ends);
    map.unique_keys = std::move(unique_keys);
    map.sorted_points = std::move(sorted_points);
    map.scratch_cap = grown;
  }
  if (map.packed.capacity() < sort_entries) {
    map.packed = MetalBuffer(stream, sizeof(std::uint64_t), std::max(grown, sort_entries));
  }
}

// Cuts the n sorted keys into runs of equal keys, writing each run's key, start and end.
// Returns the number of runs.
std::uint32_t cut_runs(const GpuMap& map, std::uint32_t n) {
  map.keys.check_elem_size(sizeof(std::int32_t));
  if (map.keys.capacity() < n || map.run_starts.capacity() < n || map.run_ends.capacity() < n ||
      map.unique_keys.capacity() < n) {
    throw ostrel_core::BrokenInvariant("insertion scratch smaller than the scan");
  }
  const std::int32_t* keys = map.keys.elements<const std::int32_t>().data();
  std::uint32_t* starts = map.run_starts.elements<std::uint32_t>().data();
  std::uint32_t* ends = map.run_ends.elements<std::uint32_t>().data();
  std::int32_t* unique_keys = map.unique_keys.elements<std::int32_t>().data();
  std::uint32_t runs = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i == 0 || keys[i] != keys[i - 1]) {
      if (runs > 0) ends[runs - 1] = i;
      starts[runs] = i;
      unique_keys[runs] = keys[i];
      ++runs;
    }
  }
  ends[runs - 1] = n;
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
          .dispatch(n);
      keys_phase.commit();
    }
    const Clock::time_point keys_end = Clock::now();

    {
      GpuPhase sort_phase(stream, pipelines);
      encode_key_sort(sort_phase, map.keys, map.indices, map.packed, n);
      sort_phase.commit_and_wait();
    }
    const std::uint32_t voxels = cut_runs(map, n);
    const Clock::time_point sort_end = Clock::now();

    {
      GpuPhase build_phase(stream, pipelines);
      {
        namespace a = kernels::reorder_points_args;
        build_phase.kernel(KernelSlot::reorder_points)
            .buffer(a::cloud, cloud)
            .buffer(a::sorted_points, map.sorted_points)
            .buffer(a::indices, map.indices)
            .value(a::params, params)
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
      {
        namespace a = kernels::hashmap_init_args;
        build_phase.kernel(KernelSlot::hashmap_init)
            .buffer(a::table_keys, map.table_keys)
            .value(a::capacity, map.table_cap)
            .dispatch(map.table_cap)
            .barrier();
      }
      {
        namespace a = kernels::rebuild_hashmap_keyed_args;
        build_phase.kernel(KernelSlot::rebuild_hashmap_keyed)
            .buffer(a::table_keys, map.table_keys)
            .buffer(a::table_vals, map.table_vals)
            .buffer(a::dist_keys, map.dist_keys)
            .value(a::valid_size, map.dist_cap)
            .value(a::table_cap, map.table_cap)
            .dispatch(map.dist_cap);
      }
      access.rewriting = true;
      build_phase.commit_and_wait();
      access.rewriting = false;
    }
    const Clock::time_point build_end = Clock::now();

    if (ostrel_core::log::enabled(ostrel_core::log::Level::Info, kLogTarget)) {
      ostrel_core::log::info(kLogTarget, "[Metal] add_to_map: total={}, keys={}, sort={}, build+rebuild={}",
                             duration_text(build_end - start), duration_text(keys_end - keys_start),
                             duration_text(sort_end - keys_end), duration_text(build_end - sort_end));
    }
  });
}

}  // namespace ostrel_metal
