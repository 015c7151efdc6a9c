#pragma once

#include <array>

#include "compute/library.hpp"

// The five pieces of the kernel source, each defined by its own translation unit.
namespace ostrel_metal::kernels {

const compute::ShaderPiece& common_piece();    // records and shared functions; no kernels
const compute::ShaderPiece& hashmap_piece();   // hashmap_init, rebuild_hashmap_keyed
const compute::ShaderPiece& localmap_piece();  // calculate_keys, reorder_points, build_voxels
const compute::ShaderPiece& planes_piece();    // plane_krnl
const compute::ShaderPiece& sort_piece();      // pack_keys, unpack_keys, init_pad, bitonic_step

// The pieces in the order they are compiled: common, hashmap, localmap, planes, sort.
std::array<const compute::ShaderPiece*, 5> embedded_shader_pieces();

}  // namespace ostrel_metal::kernels
