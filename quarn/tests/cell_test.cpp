/*
 * Checks the integer cell arithmetic. round_to_cell turns one scaled coordinate into a cell index,
 * and cell_of applies it per axis after multiplying by the inverse resolution. cell_key and
 * sort_key derive fixed hash values from a cell, so any change to the hash or to its wrapping
 * arithmetic shows up as a mismatch here. encompassing_voxel_iter yields the factor³ fine cells of
 * the coarse cell that contains a given cell, and drain collects that whole sequence for
 * comparison.
 */
#include "quarn/cell.hpp"
#include "quarn/encompassing_voxel_iter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "ostrel_core/error.hpp"

namespace quarn {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Halves round away from zero, so 2.5 gives 3, not the even 2. 0.49999997f is the float just below
// 0.5 and must give 0; adding 0.5 in float and flooring would round the sum up to 1.0 and give 1.
// Values at or beyond ±2^31 and the infinities saturate to the int32 ends, and NaN gives 0.
TEST(RoundToCell, RoundsHalfAwayFromZeroAndSaturates) {
  struct Case {
    float scaled;
    std::int32_t cell;
  };
  const Case cases[] = {
      {0.52f, 1},          {0.48f, 0},
      {0.5f, 1},           {-0.5f, -1},
      {0.49999997f, 0},    {-0.49999997f, 0},
      {1.5f, 2},           {2.5f, 3},
      {-2.5f, -3},         {-5.0f, -5},
      {2147483520.0f, 2147483520},  // the largest f32 below 2^31 stays
      {2147483648.0f, kMax},        {3e9f, kMax},
      {-2147483648.0f, kMin},       {-3e9f, kMin},
      {kNaN, 0},           {kInf, kMax},
      {-kInf, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_cell(c.scaled), c.cell) << c.scaled;
}

// Rounding decides the cell per axis. With inverse resolution 2, 0.26 → 0.52 → 1 but 0.24 → 0.48 →
// 0, and 1.74 → 3.48 → 3 but 1.76 → 3.52 → 4. The NaN coordinate of the last case gets cell 0, as
// round_to_cell gives it.
TEST(CellKeys, FollowTheHashAndItsSignedRemainder) {
  struct Case {
    Eigen::Vector3f point;
    float inv_resolution;
    Cell cell;
    std::uint32_t key;
    std::int32_t sort;
  };
  const Case cases[] = {
      // Rounding, not truncation, decides the cell.
      {{0.26f, 1.74f, -2.5f}, 2.0f, {1, 3, -5}, 4009408423u, -18590},
      {{0.24f, 1.76f, -2.5f}, 2.0f, {0, 4, -5}, 3954901993u, -58474},
      {{0.0f, 0.0f, 0.0f}, 5.0f, {0, 0, 0}, 0u, 0},
      {{-0.2f, 0.0f, 0.0f}, 5.0f, {-1, 0, 0}, 4221111203u, -104182},
      // Saturated cells hash with wrapping arithmetic.
      {{1e30f, 1e30f, 1e30f}, 1.0f, {kMax, kMax, kMax}, 1970785101u, 54560},
      {{-1e30f, kNaN, 0.0f}, 1.0f, {kMin, 0, 0}, 2147483648u, -29035},
  };
  for (const auto& c : cases) {
    const Cell cell = cell_of(c.point, c.inv_resolution);
    EXPECT_EQ(cell, c.cell) << c.point.transpose();
    EXPECT_EQ(cell_key(cell), c.key) << c.point.transpose();
    EXPECT_EQ(sort_key(cell), c.sort) << c.point.transpose();
  }
}

// Each axis wraps on its own: kMax + 1 becomes kMin, kMin − 1 becomes kMax, and 5 − 1 is plainly
// 4.
TEST(CellKeys, OffsetsWrapAtTheEndsOfTheRange) {
  EXPECT_EQ(offset_cell({kMax, kMin, 5}, {1, -1, -1}), (Cell{kMin, kMax, 4}));
}

// Takes the iterator by value because callers hold it const and next() advances it; it stops when
// next() returns an empty optional.
std::vector<Cell> drain(EncompassingVoxelIter iter) {
  std::vector<Cell> cells;
  while (const auto cell = iter.next()) cells.push_back(*cell);
  return cells;
}

// With factor 2, cell (4, 4, 4) is already a multiple of 2 and is its own base. x changes fastest,
// then y, then z.
TEST(EncompassingVoxelIter, ListsTheFineCellsOfTheCoarseCellXFastest) {
  const auto iter = encompassing_voxel_iter({4, 4, 4}, 2);
  EXPECT_EQ(iter.base(), (Cell{4, 4, 4}));
  EXPECT_EQ(iter.total(), 8);
  const std::vector<Cell> expected{{4, 4, 4}, {5, 4, 4}, {4, 5, 4}, {5, 5, 4},
                                   {4, 4, 5}, {5, 4, 5}, {4, 5, 5}, {5, 5, 5}};
  EXPECT_EQ(drain(iter), expected);
}

// The base is floor(cell / factor) · factor on each axis. −1 with factor 2 gives floor(−0.5) = −1,
// so the base is −2. Truncation would give 0, a coarse cell that does not contain −1. Likewise −10
// with factor 3 gives floor(−3.33) = −4, so −12, and factor 1 leaves the cell unchanged.
TEST(EncompassingVoxelIter, BaseUsesFloorDivision) {
  struct Case {
    Cell cell;
    std::int32_t factor;
    Cell base;
  };
  const Case cases[] = {
      {{-1, -3, 5}, 2, {-2, -4, 4}},
      {{7, -7, 0}, 3, {6, -9, 0}},
      {{-9, 9, -10}, 3, {-9, 9, -12}},
      {{3, -3, 0}, 1, {3, -3, 0}},
  };
  for (const auto& c : cases) {
    const auto iter = encompassing_voxel_iter(c.cell, c.factor);
    EXPECT_EQ(iter.base(), c.base) << c.factor;
    const auto cells = drain(iter);
    ASSERT_EQ(cells.size(), static_cast<std::size_t>(c.factor * c.factor * c.factor));
    // The given cell is one of them.
    EXPECT_NE(std::find(cells.begin(), cells.end(), c.cell), cells.end());
  }
}

// 1290³ = 2,146,689,000 still fits in a signed 32-bit int, while 1291³ = 2,151,685,171 does not.
// The test therefore pins the largest accepted factor and the first refused one.
TEST(EncompassingVoxelIter, RejectsFactorsOutsideOneTo1290) {
  for (const std::int32_t factor : {0, -1, kMin}) {
    try {
      encompassing_voxel_iter({0, 0, 0}, factor);
      // Reached only if no exception was thrown for a non-positive factor.
      ADD_FAILURE() << factor;
    } catch (const ostrel_core::BrokenInvariant& e) {
      EXPECT_STREQ(e.what(), "Factor must be positive.");
    }
  }
  EXPECT_THROW(encompassing_voxel_iter({0, 0, 0}, 1291), ostrel_core::BrokenInvariant);
  EXPECT_EQ(encompassing_voxel_iter({0, 0, 0}, 1290).total(), 1290 * 1290 * 1290);
}

}  // namespace
}  // namespace quarn
