/*
 * Gathers the stored voxels around a cell into one pooled distribution and fits a plane to it.
 * Each neighbour cell is looked up by its hash key, and every hit is folded in by count-weighted
 * pooling. The fit therefore sees the mean and spread of all points in the neighbourhood. The
 * coarse variant does the same over the f³ fine cells of each of the 27 coarse cells.
 */
#include "lib/plane_fit.hpp"

#include <array>

#include "lib/matrix3.hpp"
#include "ostrel_core/plane_fit.hpp"
#include "ostrel_core/symmetric_eigen_3x3.hpp"
#include "quarn/encompassing_voxel_iter.hpp"

namespace quarn::plane_fit {
namespace {

// The cell itself, its 6 face neighbours, 12 edge neighbours and 8 corner neighbours.
constexpr std::array<Cell, 27> kNeighbourhood{{
    {0, 0, 0},                                                                  //
    {-1, 0, 0},  {1, 0, 0},   {0, 1, 0},   {0, -1, 0},  {0, 0, -1},  {0, 0, 1},  //
    {1, 1, 0},   {-1, 1, 0},  {1, -1, 0},  {-1, -1, 0}, {1, 0, 1},   {-1, 0, 1},
    {1, 0, -1},  {-1, 0, -1}, {0, 1, 1},   {0, -1, 1},  {0, 1, -1},  {0, -1, -1},
    {1, 1, 1},   {-1, 1, 1},  {1, -1, 1},  {1, 1, -1},  {-1, -1, 1}, {-1, 1, -1},
    {1, -1, -1}, {-1, -1, -1},
}};

void pool_cell(const localmap::Livodish& store, const Cell& cell, VoxelDistribution& accumulator) {
  // An absent key adds nothing; the store hands back a copy, and that copy is pooled.
  if (const auto voxel = store.find(cell_key(cell))) accumulator.pool(*voxel);
}

}  // namespace

VoxelDistribution pool_neighbourhood(const localmap::Livodish& store, const Cell& cell) {
  VoxelDistribution accumulator;
  for (const Cell& delta : kNeighbourhood) pool_cell(store, offset_cell(cell, delta), accumulator);
  return accumulator;
}

VoxelDistribution pool_coarse_neighbourhood(const localmap::Livodish& store, const Cell& cell, std::int32_t factor) {
  const Cell coarse = coarse_cell(cell, factor);
  // The number of lookups grows with f³: factor 2 gives 27 × 8 = 216 lookups, and factor 10 gives
  // 27000.
  const std::int32_t fine_count = factor * factor * factor;
  VoxelDistribution accumulator;
  for (const Cell& delta : kNeighbourhood) {
    const Cell base = lowest_fine_cell(offset_cell(coarse, delta), factor);
    for (std::int32_t i = 0; i < fine_count; ++i) pool_cell(store, fine_cell(base, factor, i), accumulator);
  }
  return accumulator;
}

std::optional<Plane> fit_plane(const VoxelDistribution& pooled) {
  // The eigenvalues come from the same row-major covariance that is passed to the fit.
  const std::array<float, 9> cov = matrix3::row_major(pooled.cov);
  const std::optional<ostrel_core::FittedPlane> plane =
      ostrel_core::fit_plane(pooled.point_count, {pooled.mean.x(), pooled.mean.y(), pooled.mean.z()}, cov,
                             ostrel_core::symmetric_eigen_3x3(cov));
  if (!plane) return std::nullopt;
  return Plane{{plane->normal[0], plane->normal[1], plane->normal[2]}, plane->d};
}

}  // namespace quarn::plane_fit
