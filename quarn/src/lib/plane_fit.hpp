#pragma once

#include <cstdint>
#include <optional>

#include "quarn/cell.hpp"
#include "quarn/localmap/livodish.hpp"
#include "quarn/plane.hpp"
#include "quarn/voxel_distribution.hpp"

// The plane fits of the CPU map: pool the voxels around a cell, then fit one plane to the
// pooled distribution.
namespace quarn::plane_fit {

// Pools the voxels of the 27 cells around `cell` (the cell itself first).
VoxelDistribution pool_neighbourhood(const localmap::Livodish& store, const Cell& cell);

// Pools the voxels of the fine cells of the 27 coarse cells (edge `factor`) around the
// coarse cell of `cell`. The factor must have passed check_coarse_factor.
VoxelDistribution pool_coarse_neighbourhood(const localmap::Livodish& store, const Cell& cell, std::int32_t factor);

// The plane of a pooled distribution: its normal is the eigenvector of the smallest
// eigenvalue, through the mean. Nothing for fewer than 3 points, a spread below 1e-9, a
// neighbourhood that is not flat (ostrel_core::is_flat, the rule of the GPU map's fits too), a
// vanishing normal, or values that are not finite.
std::optional<Plane> fit_plane(const VoxelDistribution& pooled);

}  // namespace quarn::plane_fit
