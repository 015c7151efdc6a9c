/*
 * Creates, releases and reads the process's voxel map. init_map checks the settings and builds
 * every buffer outside the lock. It then runs hashmap_init over the table and waits for it. Only
 * after that does it move the finished map into the locked cell, so a failed build leaves any
 * existing map untouched. The first init also registers an exit handler that releases a map no
 * share holds.
 */
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernels/common.hpp"
#include "kernels/hashmap.hpp"
#include "map/gpu_map.hpp"
#include "map/gpu_phase.hpp"
#include "map/map_cell.hpp"
#include "map/map_share.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_metal/map.hpp"
#include "pipeline_set.hpp"

namespace ostrel_metal {

using buffer::MetalBuffer;
using kernels::EMPTY_KEY;
using kernels::VoxelDistribution;
using ostrel_core::Error;

MapSizes map_sizes(std::size_t capacity) {
  if (capacity == 0) throw Error("capacity must be > 0");
  if (capacity > kMaxMapCapacity) {
    throw Error::format("capacity must be at most {} (got {})", kMaxMapCapacity, capacity);
  }
  // bit_ceil rounds up to a power of two, e.g. capacity 1000 gives 1024 pool slots and 2048 table
  // slots; the 2^30 limit keeps 2^31 table slots within u32.
  const auto dist_cap = static_cast<std::uint32_t>(std::bit_ceil(capacity));
  return {dist_cap, 2 * dist_cap};
}

std::uint64_t next_map_version() {
  static std::atomic<std::uint64_t> last{0};
  // fetch_add returns the old value, so the first call gives 1, and 0, the value of a default
  // GpuMap, is never handed out.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

void check_positive_finite(float value, const char* name) {
  if (!std::isfinite(value) || !(value > 0.0f)) throw Error::format("{} must be finite and > 0 (got {})", name, value);
}

GpuMap create_map(const stream::Stream& stream, MapSizes sizes, float resolution, float sensitivity,
                  float min_dist) {
  // Braced initialisation runs in order: the buffers are created in field order, and any
  // created before a refusal are released with the half-built map.
  GpuMap map{
      MetalBuffer(stream, sizeof(std::int32_t), sizes.table_cap),
      MetalBuffer(stream, sizeof(std::uint32_t), sizes.table_cap),
      MetalBuffer(stream, sizeof(VoxelDistribution), sizes.dist_cap),
      MetalBuffer(stream, sizeof(std::int32_t), sizes.dist_cap),
      MetalBuffer(stream, sizeof(std::uint32_t), 1),
      MetalBuffer(stream, sizeof(std::int32_t), 1),
      MetalBuffer(stream, sizeof(std::uint32_t), 1),
      MetalBuffer(stream, sizeof(std::uint64_t), 1),
      MetalBuffer(stream, sizeof(std::uint32_t), 1),
      MetalBuffer(stream, sizeof(std::uint32_t), 1),
      MetalBuffer(stream, sizeof(std::int32_t), 1),
      MetalBuffer(stream, sizeof(kernels::Point), 1),
      MetalBuffer(stream, sizeof(std::uint32_t), 1),
  };
  map.scratch_cap = 0;
  map.dist_cap = sizes.dist_cap;
  map.table_cap = sizes.table_cap;
  map.resolution = resolution;
  map.sensitivity = sensitivity;
  map.min_dist = min_dist;
  map.scan_counter = 0;
  // A fresh version makes a plane cache filled against an earlier map see a mismatch and move to a
  // new epoch.
  map.version = next_map_version();

  // Zeroed distributions and EMPTY_KEY slot keys make every pool slot start empty; the table keys
  // are left to the hashmap_init kernel below.
  std::memset(map.dists.contents(), 0, map.dists.byte_length());
  const std::span<std::int32_t> dist_keys = map.dist_keys.elements<std::int32_t>();
  std::fill(dist_keys.begin(), dist_keys.end(), EMPTY_KEY);
  map.add_cursor.elements<std::uint32_t>()[0] = 0;
  map.out_size.elements<std::uint32_t>()[0] = 0;
  return map;
}

void exit_cleanup() { release_unshared_map_at_exit(); }

}  // namespace

void check_map_settings(std::size_t capacity, float resolution, float sensitivity) {
  map_sizes(capacity);
  check_positive_finite(resolution, "resolution");
  check_positive_finite(sensitivity, "distribution update sensitivity");
}

void init_map(const stream::Stream& stream, std::size_t capacity, bool /*flag*/, float resolution, float sensitivity,
              float min_dist) {
  check_map_settings(capacity, resolution, sensitivity);
  const MapSizes sizes = map_sizes(capacity);

  GpuMap map = create_map(stream, sizes, resolution, sensitivity, min_dist);
  const PipelineSet& pipelines = ensure_pipelines(stream.device());
  // A single dispatch with one thread per table slot, followed by a wait, so the table is ready
  // before the map can be seen.
  GpuPhase phase(stream, pipelines);
  phase.kernel(KernelSlot::hashmap_init)
      .buffer(kernels::hashmap_init_args::table_keys, map.table_keys)
      .value(kernels::hashmap_init_args::capacity, map.table_cap)
      .dispatch(map.table_cap);
  phase.commit_and_wait();

  // The move is the only step under the lock; a refused buffer or command buffer has already
  // thrown by then.
  with_map_lock([&](MapAccess& access) { access.map = std::move(map); });

  static std::once_flag exit_handler;
  // Registers the handler with atexit just once, however many maps are built.
  std::call_once(exit_handler, [] { std::atexit(exit_cleanup); });
}

void cleanup_map() {
  with_map_lock([](MapAccess& access) { access.map.reset(); });
}

bool has_map() {
  return with_map_lock([](MapAccess& access) { return access.map.has_value(); });
}

namespace {

std::uint32_t occupied_slots(const GpuMap& map) {
  // add_cursor counts claims and is capped here, so a count past the pool, e.g. 1030 on 1024
  // slots, reads as 1024.
  return std::min(map.add_cursor.elements<std::uint32_t>()[0], map.dist_cap);
}

}  // namespace

std::uint32_t get_map_size() {
  return with_map_lock([](MapAccess& access) -> std::uint32_t {
    return access.map ? occupied_slots(*access.map) : 0;
  });
}

std::vector<std::array<float, 3>> get_map() {
  return with_map_lock([](MapAccess& access) {
    std::vector<std::array<float, 3>> means;
    if (!access.map) return means;
    const GpuMap& map = *access.map;
    const std::uint32_t occupied = occupied_slots(map);
    const std::span<const VoxelDistribution> dists = map.dists.elements<const VoxelDistribution>();
    means.reserve(occupied);
    // Slots with a point_count of 0 are skipped, so the result can be shorter than get_map_size.
    for (std::uint32_t slot = 0; slot < occupied; ++slot) {
      if (dists[slot].point_count != 0) means.push_back(dists[slot].mean);
    }
    return means;
  });
}

}  // namespace ostrel_metal
