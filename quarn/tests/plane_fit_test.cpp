/*
 * Tests the plane-fit helpers. fit_plane judges a pooled VoxelDistribution by its point count, the
 * finiteness of its mean and covariance, and the ratios of its covariance eigenvalues. On success
 * it returns a unit normal and an offset d such that n · mean + d = 0. pool_neighbourhood and
 * pool_coarse_neighbourhood gather the voxel distributions of a Livodish store around a cell and
 * pool them into one distribution. Each test places voxels by cell, because the stores key every
 * voxel by cell_key of its cell, and reads the pooled result mostly through point_count.
 */
#include "lib/plane_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Geometry>

namespace quarn::plane_fit {
namespace {

// Builds a record with a fixed stamp of 1 and the default transform.
VoxelDistribution voxel(std::uint64_t count, const Eigen::Vector3f& mean, const Eigen::Matrix3f& cov) {
  VoxelDistribution d;
  d.point_count = count;
  d.last_scan = 1;
  d.mean = mean;
  d.cov = cov;
  return d;
}

// A diagonal covariance whose eigenvalues are exactly its three entries.
Eigen::Matrix3f diag(float a, float b, float c) { return Eigen::Vector3f(a, b, c).asDiagonal(); }

// Sorted, the eigenvalues of "flat" are 0.001, 0.1, 0.1; smallest/middle is 0.01 and the case is
// accepted. "ratio 0.6" and "half as thick as wide" give 0.6 and 0.25 and are refused. The strip
// (0.00004, 0.004, 0.1) gives 0.01 and passes, while the edge (0.0001, 0.001, 0.1) gives 0.1 and
// fails. "two points" fails on its count and "isotropic" has ratio 1.
TEST(FitPlane, AcceptsOnlyFlatSpreadsOfEnoughPoints) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    VoxelDistribution pooled;
    bool has_plane;
  };
  const Case cases[] = {
      {"flat", voxel(5, {0, 0, 0.1f}, diag(0.1f, 0.1f, 0.001f)), true},
      {"ratio 0.6", voxel(5, {0, 0, 0.1f}, diag(0.1f, 0.1f, 0.06f)), false},
      {"half as thick as wide", voxel(5, {0, 0, 0.1f}, diag(0.1f, 0.1f, 0.025f)), false},
      // The middle eigenvalue is the one judged, wherever it lies.
      {"a narrow strip", voxel(5, {0, 0, 0.1f}, diag(0.004f, 0.1f, 0.00004f)), true},
      {"an edge", voxel(5, {0, 0, 0.1f}, diag(0.001f, 0.1f, 0.0001f)), false},
      {"two points", voxel(2, {0, 0, 0.1f}, diag(0.1f, 0.1f, 0.001f)), false},
      {"tiny spread", voxel(5, {0, 0, 0}, diag(1e-10f, 1e-10f, 0)), false},
      {"isotropic", voxel(5, {0, 0, 0}, diag(0.2f, 0.2f, 0.2f)), false},
      {"not a number", voxel(5, {0, 0, 0}, diag(nan, 0.1f, 0.001f)), false},
      {"mean not finite", voxel(5, {std::numeric_limits<float>::infinity(), 0, 0}, diag(0.1f, 0.1f, 0.001f)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_plane(c.pooled).has_value(), c.has_plane) << c.name;

  const auto plane = fit_plane(cases[0].pooled);
  ASSERT_TRUE(plane);
  EXPECT_NEAR(plane->normal.x(), 0.0f, 1e-6f);
  EXPECT_NEAR(plane->normal.y(), 0.0f, 1e-6f);
  EXPECT_NEAR(plane->normal.z(), 1.0f, 1e-6f);
  // With the normal +z and the mean at z = 0.1, 1 · 0.1 + d = 0 gives d = −0.1.
  EXPECT_NEAR(plane->offset, -0.1f, 1e-6f);
}

TEST(FitPlane, FindsTheNormalOfATiltedPlane) {
  const Eigen::Vector3f normal = Eigen::Vector3f(0.3f, -0.5f, 0.8f).normalized();
  // Rotating z onto the target normal makes the thinnest spread, 0.0001, lie along the normal and
  // the two wide ones lie in the plane.
  const Eigen::Matrix3f basis = Eigen::Quaternionf::FromTwoVectors(Eigen::Vector3f::UnitZ(), normal).toRotationMatrix();
  const Eigen::Matrix3f cov = basis * diag(0.09f, 0.04f, 0.0001f) * basis.transpose();
  const Eigen::Vector3f mean(1.0f, 2.0f, -0.5f);

  const auto plane = fit_plane(voxel(12, mean, cov));
  ASSERT_TRUE(plane);
  EXPECT_NEAR(plane->normal.norm(), 1.0f, 1e-5f);
  EXPECT_NEAR(std::abs(plane->normal.dot(normal)), 1.0f, 1e-4f);
  EXPECT_NEAR(plane->normal.dot(mean) + plane->offset, 0.0f, 1e-5f);
}

// A store with one voxel per given cell, at resolution 1.
localmap::Livodish store_with(const std::vector<std::pair<Cell, VoxelDistribution>>& voxels) {
  // A capacity of 64 exceeds every voxel count used here, so each distinct key keeps its own slot.
  // All voxels get stamp 1.
  localmap::Livodish store(64, 3.0f, 0.25f);
  for (const auto& [cell, d] : voxels) store.add(d, cell_key(cell), 1);
  return store;
}

TEST(PoolNeighbourhood, TakesTheTwentySevenCellsAroundThePoint) {
  const auto unit = voxel(1, {0, 0, 0}, Eigen::Matrix3f::Zero());
  std::vector<std::pair<Cell, VoxelDistribution>> voxels;
  // All 27 neighbours of (10, 10, 10), and cells two steps away on each kind of offset.
  for (int dx = -1; dx <= 1; ++dx)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dz = -1; dz <= 1; ++dz) voxels.push_back({{10 + dx, 10 + dy, 10 + dz}, unit});
  // These far cells carry count 100, so pooling any of them would show at once in the total.
  for (const Cell far : {Cell{12, 10, 10}, Cell{8, 10, 10}, Cell{10, 12, 11}, Cell{12, 12, 12}}) {
    voxels.push_back({far, voxel(100, {0, 0, 0}, Eigen::Matrix3f::Zero())});
  }
  const auto store = store_with(voxels);
  // 27 voxels of count 1 sum to 27. A cell with no stored neighbours pools to count 0.
  EXPECT_EQ(pool_neighbourhood(store, {10, 10, 10}).point_count, 27u);
  EXPECT_EQ(pool_neighbourhood(store, {30, 30, 30}).point_count, 0u);
}

TEST(PoolCoarseNeighbourhood, FactorTwoTakesFineCellsTwoToSevenAroundCellFour) {
  std::vector<std::pair<Cell, VoxelDistribution>> voxels;
  // With factor 2, cell 4 lies in coarse cell 2, spanning fine cells 4–5. Its 3 × 3 × 3 coarse
  // neighbourhood spans fine cells 2–7 on each axis. The five inside voxels sum to 5, and the
  // count-100 outside cells sit just past either end at 1 and 8.
  const Cell inside[] = {{2, 2, 2}, {7, 7, 7}, {2, 7, 4}, {4, 4, 4}, {6, 3, 5}};
  const Cell outside[] = {{1, 4, 4}, {8, 4, 4}, {4, 1, 4}, {4, 8, 4}, {4, 4, 1}, {4, 4, 8}};
  for (const Cell& c : inside) voxels.push_back({c, voxel(1, {0, 0, 0}, Eigen::Matrix3f::Zero())});
  for (const Cell& c : outside) voxels.push_back({c, voxel(100, {0, 0, 0}, Eigen::Matrix3f::Zero())});
  const auto store = store_with(voxels);
  EXPECT_EQ(pool_coarse_neighbourhood(store, {4, 4, 4}, 2).point_count, 5u);
  // Cell 5 has the same coarse cell as 4.
  EXPECT_EQ(pool_coarse_neighbourhood(store, {5, 5, 5}, 2).point_count, 5u);
}

TEST(PoolCoarseNeighbourhood, FactorOneEqualsTheFineNeighbourhood) {
  std::vector<std::pair<Cell, VoxelDistribution>> voxels;
  std::uint64_t count = 1;
  for (int x = -2; x <= 2; ++x)
    for (int y = -2; y <= 2; ++y) {
      const Eigen::Vector3f mean(0.9f * x, 1.1f * y, 0.05f * x * y);
      // Counts, means and covariances differ per voxel, so a different membership would change the
      // pooled result. In C++, x·y % 2 keeps the sign, so z takes −1, 0 or 1.
      voxels.push_back({{x, y, x * y % 2}, voxel(count++, mean, diag(0.01f * x * x, 0.02f, 0.001f))});
    }
  const auto store = store_with(voxels);
  for (const Cell c : {Cell{0, 0, 0}, Cell{1, -1, 0}, Cell{-2, 2, 1}}) {
    // Compared with exact equality, so factor 1 must pool the same voxels in a way that yields
    // bit-identical sums.
    EXPECT_EQ(pool_coarse_neighbourhood(store, c, 1), pool_neighbourhood(store, c));
  }
}

}  // namespace
}  // namespace quarn::plane_fit
