#pragma once

#include <array>
#include <cstdint>

#include <Eigen/Core>

// Voxel cells of the CPU map and the keys derived from them. Everything after the scaling
// of a coordinate is integer arithmetic that wraps modulo 2^32, so extreme or saturated
// cells hash without overflow.
namespace quarn {

// Integer coordinates of a voxel; the voxel's centre is the cell times the resolution.
using Cell = std::array<std::int32_t, 3>;

// Rounds a scaled coordinate half away from zero (0.49999997 added with the value's sign,
// then truncated) and saturates into i32: NaN gives 0, values past either end of the i32
// range give that end.
std::int32_t round_to_cell(float scaled);

// The cell of a point: each coordinate times inv_resolution, rounded by round_to_cell.
Cell cell_of(const Eigen::Vector3f& point, float inv_resolution);

// The key of a voxel in the store. Distinct cells may share a key; they then share a voxel.
std::uint32_t cell_key(const Cell& cell);

// The order key of a point during insertion: the cell key read as signed, remainder 116881
// with the sign of the key (−116880 … 116880).
std::int32_t sort_key(const Cell& cell);

// cell + delta per axis, wrapping.
Cell offset_cell(const Cell& cell, const Cell& delta);

}  // namespace quarn
