#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel_metal/buffer.hpp"

namespace ostrel_metal {

// Largest capacity a map accepts: the pool's and the table's slot counts must fit 32 bits.
inline constexpr std::size_t kMaxMapCapacity = std::size_t{1} << 30;

struct MapSizes {
  std::uint32_t dist_cap;   // pool slots: the smallest power of two ≥ capacity
  std::uint32_t table_cap;  // hash table slots: twice the pool's
  friend bool operator==(const MapSizes&, const MapSizes&) = default;
};

// Throws ostrel_core::Error for a capacity of 0 ("capacity must be > 0") or above
// kMaxMapCapacity.
MapSizes map_sizes(std::size_t capacity);

// The process's voxel map: a pool of voxel distributions, a hash table from voxel key to pool
// slot, and the insertion's scratch buffers.
struct GpuMap {
  buffer::MetalBuffer table_keys;     // i32 × table_cap, EMPTY_KEY where free
  buffer::MetalBuffer table_vals;     // u32 × table_cap, pool slot of the key beside it
  buffer::MetalBuffer dists;          // VoxelDistribution × dist_cap
  buffer::MetalBuffer dist_keys;      // i32 × dist_cap, key held by each pool slot
  buffer::MetalBuffer add_cursor;     // u32, pool claims so far
  buffer::MetalBuffer keys;           // insertion scratch: i32 key per point
  buffer::MetalBuffer indices;        // insertion scratch: u32 point index per key
  buffer::MetalBuffer packed;         // insertion scratch: u64 sort entries
  buffer::MetalBuffer run_starts;     // insertion scratch: u32 first sorted point of each voxel
  buffer::MetalBuffer run_ends;       // insertion scratch: u32 one past its last
  buffer::MetalBuffer unique_keys;    // insertion scratch: i32 key of each voxel of the scan
  buffer::MetalBuffer sorted_points;  // insertion scratch: the scan in key order, world frame
  buffer::MetalBuffer out_size;       // u32, records of the last plane query
  // Insertion scratch, made with the first insertion: the world position of each point
  // (float3), computed once for the keys, the cut into voxels and the reorder.
  std::optional<buffer::MetalBuffer> world_points{};
  std::size_t scratch_cap = 0;        // what scratch buffers were last grown to
  std::vector<std::uint32_t> sort_counts{};  // host scratch of the key sort
  // Host scratch of an insertion that edits the table: the cursor before its claims and the
  // keys the slots it may claim held before.
  std::uint32_t claimed_slots_from = 0;
  std::vector<std::int32_t> claimed_old_keys{};
  std::uint32_t dist_cap = 0;
  std::uint32_t table_cap = 0;
  float resolution = 0;
  float sensitivity = 0;
  float min_dist = 0;  // carried into every insertion's parameter block; nothing reads it
  std::uint32_t scan_counter = 0;
  // Names the map's voxels as they stand: every map and every insertion that changes it takes
  // a new one, never used before in the process, so that what was learnt from one state of the
  // map (a plane cache) is never taken for another.
  std::uint64_t version = 0;
};

// A map version no map of the process had before.
std::uint64_t next_map_version();

}  // namespace ostrel_metal
