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

// The plane of a pooled distribution: ostrel_core::fit_plane, the fit of the GPU map too, from
// the eigenvalues of ostrel_core::symmetric_eigen_3x3.
std::optional<Plane> fit_plane(const VoxelDistribution& pooled);

}  // namespace quarn::plane_fit
