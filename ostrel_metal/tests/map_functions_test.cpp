/*
 * Unit-tests the host-callable map functions: cell and key computation, the 3×3 eigenvalue and
 * Cholesky routines, hash-table and voxel lookup, distribution pooling, and plane fitting. Each
 * test feeds hand-built inputs and checks exact or near values, including edge cases such as
 * wraparound, NaN, rounding and colliding keys. The lookups probe from `hash_fn(key) & (capacity −
 * 1)` and step one slot at a time, which the tests build their tables around.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Core>

#include "kernels/common.hpp"
#include "kernels/planes.hpp"
#include "ostrel_core/plane_flatness.hpp"

namespace ostrel_metal::kernels {
namespace {

// At resolution 0.5, 0.49 becomes cell 0, −0.01 cell −1, and 2.3 (4.6 cells) cell 4. Magnitudes
// beyond the int32 range saturate, and NaN gives cell 0.
TEST(VoxelKey, CellsFloorTowardNegativeInfinity) {
  struct Case {
    float3 p;
    Cell expected;
  };
  const Case cases[] = {
      {{0.49f, -0.01f, 0.0f}, {0, -1, 0}},
      {{-0.5f, 1.0f, 2.3f}, {-1, 2, 4}},
      {{-0.0f, 0.5f, -1.0f}, {0, 1, -2}},
      {{3e10f, -3e10f, std::numeric_limits<float>::quiet_NaN()},
       {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 0}},
  };
  for (const Case& c : cases) {
    const Cell cell = grid_pos(0.5f, c.p);
    EXPECT_EQ(cell.x, c.expected.x) << c.p.x;
    EXPECT_EQ(cell.y, c.expected.y) << c.p.y;
    EXPECT_EQ(cell.z, c.expected.z) << c.p.z;
  }
}

// Both functions wrap in 32 bits rather than overflow. For example, cell (−1, 0, 0) gives exactly
// the negated key of (1, 0, 0), and the extreme cell still yields a defined key.
TEST(VoxelKey, KeysAndHashesWrapIn32Bits) {
  struct KeyCase {
    Cell cell;
    std::int32_t key;
  };
  const KeyCase keys[] = {
      {{0, 0, 0}, 0},
      {{1, 0, 0}, 73856093},
      {{0, 1, 0}, 471943},
      {{0, 0, 1}, 83492791},
      {{-1, 0, 0}, -73856093},
      {{1, 1, 1}, 9975917},
      {{-1, -2, 3}, 176516212},
      {{2147483647, -2147483647 - 1, 5}, -478612176},
  };
  for (const KeyCase& c : keys) EXPECT_EQ(hash_grid(c.cell), c.key) << c.cell.x << "," << c.cell.y << "," << c.cell.z;

  struct HashCase {
    std::int32_t key;
    std::uint32_t hash;
  };
  const HashCase hashes[] = {
      {0, 0u},
      {1, 1364076727u},
      {-1, 2180083513u},
      {73856093, 2770836569u},
      {-2147483647, 2340387434u},
      {123456789, 3126909082u},
  };
  // Key 0 hashes to 0, and every hash is an unsigned 32-bit value that the lookups mask down to a
  // table slot.
  for (const HashCase& c : hashes) EXPECT_EQ(hash_fn(c.key), c.hash) << c.key;
}

TEST(VoxelKey, NeighbourCellsRunDzOutermostAndDxInnermost) {
  const Cell g{10, -20, 30};
  // Index (dz + 1)·9 + (dy + 1)·3 + (dx + 1) holds offset (dx, dy, dz), so index 13 is the cell
  // itself.
  const std::array<Cell, 27> cells = neighbor_cells(g);
  std::size_t i = 0;
  for (int dz = -1; dz <= 1; ++dz) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx, ++i) {
        EXPECT_EQ(cells[i].x, g.x + dx);
        EXPECT_EQ(cells[i].y, g.y + dy);
        EXPECT_EQ(cells[i].z, g.z + dz);
      }
    }
  }
  EXPECT_EQ(cells[13].x, g.x);
  EXPECT_EQ(cells[13].z, g.z);
  // At the edge of the cell range the neighbours wrap instead of overflowing.
  const Cell edge{std::numeric_limits<std::int32_t>::max(), 0, 0};
  // Index 14 is offset (+1, 0, 0), so INT32_MAX + 1 wraps to INT32_MIN.
  EXPECT_EQ(neighbor_cells(edge)[14].x, std::numeric_limits<std::int32_t>::min());
}

// The routine does not sort its eigenvalues: both diag(3, 1, 2) and diag(1, 2, 3) come back as (3,
// 1, 2), so callers must not assume the first is the largest.
TEST(SymmetricEigen, DiagonalMatricesInTheMethodsOrder) {
  struct Case {
    Matrix3f m;
    float3 expected;
  };
  const Case cases[] = {
      {{3, 0, 0, 0, 1, 0, 0, 0, 2}, {3, 1, 2}},
      {{1, 0, 0, 0, 2, 0, 0, 0, 3}, {3, 1, 2}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0}},
      {{4, 1, 0.5f, 1, 3, 0.25f, 0.5f, 0.25f, 2}, {4.7316f, 1.8817f, 2.3868f}},
  };
  for (const Case& c : cases) {
    const float3 e = symmetric_eigen_3x3(c.m);
    EXPECT_NEAR(e.x, c.expected.x, 1e-3f);
    EXPECT_NEAR(e.y, c.expected.y, 1e-3f);
    EXPECT_NEAR(e.z, c.expected.z, 1e-3f);
  }
}

TEST(SymmetricEigen, IsotropicMatricesGiveATripleEigenvalueNotNaN) {
  int rounded_positive = 0;
  // The factor 1.1 covers 12 decades in about 290 steps.
  for (float scale = 1e-6f; scale < 1e6f; scale *= 1.1f) {
    const float3 e = symmetric_eigen_3x3({scale, 0, 0, 0, scale, 0, 0, 0, scale});
    ASSERT_FALSE(std::isnan(e.x) || std::isnan(e.y) || std::isnan(e.z)) << scale;
    EXPECT_NEAR(e.x, scale, scale * 1e-3f) << scale;
    EXPECT_EQ(e.x, e.y) << scale;
    EXPECT_EQ(e.y, e.z) << scale;
    const float trace = scale + scale + scale;
    // The off-diagonal entries are zero, so `c2` is just the sum of squared diagonal entries. The
    // spread term below is then exactly 0 in exact arithmetic, and any sign it takes comes from
    // float rounding.
    const float c2 = (scale * scale + scale * scale + scale * scale) - 0.0f;
    if ((3.0f * c2 - trace * trace) / 3.0f > 0.0f) ++rounded_positive;
  }
  // The sweep does reach the inputs where rounding makes the spread term positive.
  EXPECT_GT(rounded_positive, 0);
}

TEST(Cholesky, FactorsSolvesAndRejects) {
  const Matrix3f a{4, 2, 0.4f, 2, 5, 1, 0.4f, 1, 3};
  Matrix3f l;
  ASSERT_TRUE(cholesky_3x3(a, l));
  // The upper-triangle entries (0,1), (0,2) and (1,2) are zero, so `l` is lower triangular in
  // row-major order.
  EXPECT_EQ(l[1], 0.0f);
  EXPECT_EQ(l[2], 0.0f);
  EXPECT_EQ(l[5], 0.0f);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      float sum = 0;
      // This forms (L·Lᵀ)[r][c], which must reproduce `a`.
      for (int k = 0; k < 3; ++k) sum += l[r * 3 + k] * l[c * 3 + k];
      EXPECT_NEAR(sum, a[r * 3 + c], 1e-5f);
    }
  }
  const float3 b{1, -2, 0.5f};
  const float3 x = cholesky_solve_3x3(l, b);
  EXPECT_NEAR(a[0] * x.x + a[1] * x.y + a[2] * x.z, b.x, 1e-5f);
  EXPECT_NEAR(a[3] * x.x + a[4] * x.y + a[5] * x.z, b.y, 1e-5f);
  EXPECT_NEAR(a[6] * x.x + a[7] * x.y + a[8] * x.z, b.z, 1e-5f);
  // `mahalanobis_sq` from the factor equals bᵀ·A⁻¹·b, which is b·x, where x solves A·x = b.
  EXPECT_NEAR(mahalanobis_sq(l, b), b.x * x.x + b.y * x.y + b.z * x.z, 1e-6f);

  // Rows 0 and 1 are equal, so the matrix is singular and factorisation must fail. So must a
  // matrix with a NaN entry, or one with zero variance along z.
  const Matrix3f singular{1, 1, 0, 1, 1, 0, 0, 0, 1};
  EXPECT_FALSE(cholesky_3x3(singular, l));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(cholesky_3x3({nan, 0, 0, 0, 1, 0, 0, 0, 1}, l));
  // Regularisation makes a flat covariance factorable.
  EXPECT_FALSE(cholesky_3x3({1, 0, 0, 0, 1, 0, 0, 0, 0}, l));
  EXPECT_TRUE(cholesky_3x3(regularize_cov({1, 0, 0, 0, 1, 0, 0, 0, 0}), l));
}

TEST(HashmapLookup, EmptyKeyIsNeverFound) {
  std::array<std::int32_t, 4> keys{EMPTY_KEY, EMPTY_KEY, EMPTY_KEY, EMPTY_KEY};
  const std::array<std::uint32_t, 4> vals{0, 1, 2, 3};
  // Even a table that holds only EMPTY_KEY does not report EMPTY_KEY as found, and a real key in
  // it is reported NOT_FOUND as well.
  EXPECT_EQ(hashmap_lookup(keys.data(), vals.data(), 4, EMPTY_KEY), NOT_FOUND);
  EXPECT_EQ(hashmap_lookup(keys.data(), vals.data(), 4, 5), NOT_FOUND);
}

// Four cells share one key; three of them are stored, along one probe chain that also holds
// an entry of another key. A voxel is found by its cell: entries of the same key but another
// cell are passed over, and a cell that is not stored is not found.
TEST(VoxelLookup, MatchesTheCellAlongTheProbeChainOfItsKey) {
  const std::array<Cell, 4> cells{Cell{-1, -1, -1}, Cell{-1, 1, 1}, Cell{1, -1, 1}, Cell{1, 1, -1}};
  const std::int32_t key = hash_grid(cells[0]);
  for (const Cell& cell : cells) ASSERT_EQ(hash_grid(cell), key);
  constexpr std::uint32_t table_cap = 8;
  // Masking with capacity − 1 works because the capacity is a power of two. The chain below wraps
  // past the last slot the same way.
  const std::uint32_t home = hash_fn(key) & (table_cap - 1);
  const std::int32_t other_key = key + 1;

  std::array<VoxelDistribution, 4> dists{};
  dists[0].cell = cells[1];
  dists[1].cell = cells[2];
  dists[2].cell = cells[0];
  // Pool slot 3 holds cells[2], but it is reached through `other_key`, so only pool slot 1 can
  // match cells[2].
  dists[3].cell = cells[2];  // the same cell under another key: never a match
  std::array<std::int32_t, table_cap> keys;
  keys.fill(EMPTY_KEY);
  std::array<std::uint32_t, table_cap> vals{};
  // From the key's home slot on: pool slots 1, 3 (other key), 2, 0; then a free slot.
  const std::array<std::pair<std::int32_t, std::uint32_t>, 4> chain{
      std::pair{key, 1u}, std::pair{other_key, 3u}, std::pair{key, 2u}, std::pair{key, 0u}};
  for (std::uint32_t i = 0; i < chain.size(); ++i) {
    keys[(home + i) & (table_cap - 1)] = chain[i].first;
    vals[(home + i) & (table_cap - 1)] = chain[i].second;
  }
  struct Case {
    Cell cell;
    std::uint32_t slot;
  };
  // cells[0] is found at pool 2 after the lookup skips pool 1 and the other key. cells[3] walks
  // the whole chain to the free slot and is not found. Cell (5, 5, 5) is not stored, so it is not
  // found either.
  const Case cases[] = {{cells[0], 2}, {cells[1], 0}, {cells[2], 1}, {cells[3], NOT_FOUND}, {Cell{5, 5, 5}, NOT_FOUND}};
  for (const Case& c : cases) {
    EXPECT_EQ(voxel_lookup(keys.data(), vals.data(), dists.data(), table_cap, c.cell), c.slot)
        << c.cell.x << "," << c.cell.y << "," << c.cell.z;
  }
  // The table alone names the first entry of the key, whatever its cell.
  EXPECT_EQ(hashmap_lookup(keys.data(), vals.data(), table_cap, key), 1u);
}

// In "a single point joins 3" (k1 = 3, k2 = 1), the weights are 2 and 0. The cross term is
// δδᵀ·3/4, the sum is divided by 3, and the mean moves a quarter of the way toward the new point.
TEST(PoolDist, MergesCountsMeansAndSpreadAsDefined) {
  // Stored covariances are divided by their counts, yet pooled with the weights count − 1 (0 for
  // a single point) and the cross term δδᵀ·k1·k2/(k1 + k2), all over k1 + k2 − 1. The expected
  // values are computed here in f64.
  const auto voxel = [](std::uint32_t count, std::array<float, 3> mean, std::array<float, 9> cov) {
    VoxelDistribution v{};
    v.point_count = count;
    v.mean = mean;
    v.cov = cov;
    return v;
  };
  struct Case {
    const char* name;
    VoxelDistribution first;
    VoxelDistribution second;
  };
  const Case cases[] = {
      {"5 and 8 points", voxel(5, {1.0f, 2.0f, 0.5f}, {0.2f, 0.05f, -0.01f, 0.05f, 0.3f, 0.02f, -0.01f, 0.02f, 0.01f}),
       voxel(8, {1.4f, 1.7f, 0.6f}, {0.1f, -0.03f, 0.0f, -0.03f, 0.4f, 0.01f, 0.0f, 0.01f, 0.02f})},
      {"a single point joins 3", voxel(3, {0.5f, 0.5f, 0.5f}, {0.04f, 0, 0, 0, 0.04f, 0, 0, 0, 0.001f}),
       voxel(1, {0.9f, 0.2f, 0.45f}, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PooledDistribution pooled;
    // A slot with count 0 leaves the empty pool unchanged. The first real voxel is then taken over
    // as is, count and covariance alike.
    pool_dist(pooled, VoxelDistribution{});  // an unused slot changes nothing
    pool_dist(pooled, c.first);
    EXPECT_EQ(pooled.count, c.first.point_count);
    EXPECT_EQ(pooled.cov, c.first.cov);
    pool_dist(pooled, c.second);

    const double k1 = c.first.point_count;
    const double k2 = c.second.point_count;
    const Eigen::Vector3d mu1(c.first.mean[0], c.first.mean[1], c.first.mean[2]);
    const Eigen::Vector3d mu2(c.second.mean[0], c.second.mean[1], c.second.mean[2]);
    const Eigen::Vector3d delta = mu2 - mu1;
    const Eigen::Vector3d mean = mu1 + delta * k2 / (k1 + k2);
    EXPECT_EQ(pooled.count, c.first.point_count + c.second.point_count);
    EXPECT_NEAR(pooled.mean.x, mean.x(), 1e-6);
    EXPECT_NEAR(pooled.mean.y, mean.y(), 1e-6);
    EXPECT_NEAR(pooled.mean.z, mean.z(), 1e-6);
    for (std::size_t i = 0; i < 9; ++i) {
      const std::size_t r = i / 3;
      const std::size_t col = i % 3;
      const double expected = (c.first.cov[i] * std::max(k1 - 1, 0.0) + c.second.cov[i] * std::max(k2 - 1, 0.0) +
                               delta[static_cast<Eigen::Index>(r)] * delta[static_cast<Eigen::Index>(col)] * k1 * k2 /
                                   (k1 + k2)) /
                              (k1 + k2 - 1);
      EXPECT_NEAR(pooled.cov[i], expected, 1e-6) << "entry " << i;
    }
  }
}

// All accepted cases are flat in z, so the normal must be ±z and the plane must pass through the
// mean.
TEST(PlaneFit, OnlyWellDefinedFlatNeighbourhoodsGiveAPlane) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    PooledDistribution pooled;
    bool has_plane;
  };
  const Case cases[] = {
      {"flat in z", {10, {1, 2, 3}, {1, 0.2f, 0, 0.2f, 2, 0, 0, 0, 0}}, true},
      {"two points", {2, {1, 2, 3}, {1, 0.2f, 0, 0.2f, 2, 0, 0, 0, 0}}, false},
      {"no spread", {10, {1, 2, 3}, {}}, false},
      {"isotropic", {10, {1, 2, 3}, {0.3f, 0, 0, 0, 0.3f, 0, 0, 0, 0.3f}}, false},
      {"nearly spherical", {10, {1, 2, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 0.6f}}, false},
      {"half as thick as wide", {10, {1, 2, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 0.25f}}, false},
      // The eigenvalues come unsorted from the routine: the middle one must be the one judged.
      {"a narrow strip along y", {10, {1, 2, 3}, {0.04f, 0, 0, 0, 1, 0, 0, 0, 0.0004f}}, true},
      {"an edge along y", {10, {1, 2, 3}, {0.01f, 0, 0, 0, 1, 0, 0, 0, 0.001f}}, false},
      {"points on a line", {10, {1, 2, 3}, {0.36f, 0.48f, 0, 0.48f, 0.64f, 0, 0, 0, 0}}, false},
      {"not finite", {10, {1, 2, 3}, {1, 0, 0, 0, nan, 0, 0, 0, 0}}, false},
      {"mean not finite", {10, {nan, 2, 3}, {1, 0.2f, 0, 0.2f, 2, 0, 0, 0, 0}}, false},
  };
  for (const Case& c : cases) {
    const std::optional<Plane> plane = plane_fit(c.pooled, ostrel_core::kPlaneFlatness);
    ASSERT_EQ(plane.has_value(), c.has_plane) << c.name;
    if (plane) {
      EXPECT_NEAR(std::fabs(plane->normal.z), 1.0f, 1e-6f) << c.name;
      EXPECT_NEAR(plane_point_dist(*plane, c.pooled.mean), 0.0f, 1e-6f) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrel_metal::kernels
