/*
 * Test helpers for the process map: a host copy of its buffers taken under the map lock, cell and
 * key helpers for world points, a constructor for plain points, and gtest printing for cells.
 * Tests compare these copies between runs or probe them with the same lookup used by the kernels.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "kernels/common.hpp"
#include "map/map_cell.hpp"
#include "ostrel_core/point_types.hpp"
#include "ostrel_metal/buffer.hpp"
#include "ostrel_metal/stream.hpp"

namespace ostrel_metal::kernels {

// gtest finds `PrintTo` by argument-dependent lookup in the namespace of Cell, so it has to sit in
// `kernels` for failing expectations to print cells readably.
inline void PrintTo(const Cell& cell, std::ostream* out) {
  *out << "(" << cell.x << ", " << cell.y << ", " << cell.z << ")";
}

}  // namespace ostrel_metal::kernels

namespace ostrel_metal::testing {

// A copy of the process map's state, taken under the map lock.
struct MapSnapshot {
  std::uint32_t scan_counter = 0;
  // This is the number of pool slots handed out so far. It is read from the device buffer, so
  // slots at or above it hold no voxel.
  std::uint32_t add_cursor = 0;
  std::size_t scratch_cap = 0;
  // This records the reserved capacity of `packed`, not its current size.
  std::size_t packed_entries = 0;
  std::uint32_t table_cap = 0;
  std::vector<std::int32_t> table_keys;
  std::vector<std::uint32_t> table_vals;
  std::vector<kernels::VoxelDistribution> dists;
  std::vector<std::int32_t> dist_keys;

  // The pool slot of the voxel of `cell`, or kernels::NOT_FOUND.
  std::uint32_t lookup(kernels::Cell cell) const {
    // `voxel_lookup` takes a mutable key pointer, so the const member's keys are copied before the
    // call.
    std::vector<std::int32_t> keys = table_keys;
    return kernels::voxel_lookup(keys.data(), table_vals.data(), dists.data(), table_cap, cell);
  }
};

inline MapSnapshot snapshot_map() {
  // The copy is made while the lock is held, so it never mixes the state from before and after a
  // concurrent insertion.
  return with_map_lock([](MapAccess& access) {
    MapSnapshot s;
    const GpuMap& map = access.map.value();
    s.scan_counter = map.scan_counter;
    s.add_cursor = map.add_cursor.elements<std::uint32_t>()[0];
    s.scratch_cap = map.scratch_cap;
    s.packed_entries = map.packed.capacity();
    s.table_cap = map.table_cap;
    // Turns a span of possibly const elements into a vector of the plain element type, so the
    // snapshot owns its data after the lock is released.
    const auto copy = [](auto span) { return std::vector<std::remove_const_t<typename decltype(span)::element_type>>(span.begin(), span.end()); };
    s.table_keys = copy(map.table_keys.elements<std::int32_t>());
    s.table_vals = copy(map.table_vals.elements<std::uint32_t>());
    s.dists = copy(map.dists.elements<kernels::VoxelDistribution>());
    s.dist_keys = copy(map.dist_keys.elements<std::int32_t>());
    return s;
  });
}

// The cell and the key of the voxel holding world point p.
inline kernels::Cell cell_of(float resolution, float x, float y, float z) {
  return kernels::grid_pos(resolution, {x, y, z});
}
inline std::int32_t key_of(float resolution, float x, float y, float z) {
  return kernels::hash_grid(cell_of(resolution, x, y, z));
}

// The last two fields are set to 0.
inline ostrel_core::PointXYZIT point(float x, float y, float z) { return {x, y, z, 0.0f, 0.0f}; }

}  // namespace ostrel_metal::testing
