#include "lib/plane_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <Eigen/Geometry>

#include "lib/matrix3.hpp"
#include "ostrel_core/plane_flatness.hpp"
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

constexpr float kMinLargestEigenvalue = 1e-9f;
constexpr float kMinNormalLength = 1e-12f;

void pool_cell(const localmap::Livodish& store, const Cell& cell, VoxelDistribution& accumulator) {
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
  const std::int32_t fine_count = factor * factor * factor;
  VoxelDistribution accumulator;
  for (const Cell& delta : kNeighbourhood) {
    const Cell base = lowest_fine_cell(offset_cell(coarse, delta), factor);
    for (std::int32_t i = 0; i < fine_count; ++i) pool_cell(store, fine_cell(base, factor, i), accumulator);
  }
  return accumulator;
}

std::optional<Plane> fit_plane(const VoxelDistribution& pooled) {
  if (pooled.point_count < 3) return std::nullopt;

  auto eigenvalues = ostrel_core::symmetric_eigen_3x3(matrix3::row_major(pooled.cov));
  if (!std::all_of(eigenvalues.begin(), eigenvalues.end(), [](float v) { return std::isfinite(v); })) {
    return std::nullopt;
  }
  std::sort(eigenvalues.begin(), eigenvalues.end());
  const auto [smallest, middle, largest] = eigenvalues;
  // Written so that NaN rejects.
  if (!(largest >= kMinLargestEigenvalue)) return std::nullopt;
  if (!ostrel_core::is_flat(smallest, middle, largest)) return std::nullopt;

  // The rows of cov − λ_min I span the plane; their longest cross product is the most
  // reliable direction of its normal.
  const Eigen::Matrix3f shifted = pooled.cov - smallest * Eigen::Matrix3f::Identity();
  const Eigen::Vector3f r0 = shifted.row(0).transpose();
  const Eigen::Vector3f r1 = shifted.row(1).transpose();
  const Eigen::Vector3f r2 = shifted.row(2).transpose();
  const std::array<Eigen::Vector3f, 3> candidates{r0.cross(r1), r0.cross(r2), r1.cross(r2)};
  const Eigen::Vector3f* longest = &candidates[0];
  for (const auto& candidate : candidates) {
    if (candidate.squaredNorm() > longest->squaredNorm()) longest = &candidate;
  }
  const float length = longest->norm();
  if (!(length > kMinNormalLength)) return std::nullopt;

  const Eigen::Vector3f normal = *longest / length;
  const float offset = -normal.dot(pooled.mean);
  if (!normal.allFinite() || !std::isfinite(offset)) return std::nullopt;
  return Plane{normal, offset};
}

}  // namespace quarn::plane_fit
