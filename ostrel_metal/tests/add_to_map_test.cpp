#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <regex>

#include <Eigen/Dense>

#include "ostrel_metal/device_faults.hpp"
#include "map/key_sort.hpp"
#include "map_snapshot.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_metal/add_to_map.hpp"
#include "ostrel_metal/map.hpp"
#include "ostrel_metal/planes.hpp"
#include "test_support.hpp"

namespace ostrel_metal {
namespace {

using buffer::MetalBuffer;
using kernels::NOT_FOUND;
using ostrel_core::PointXYZIT;
using testing::error_of;
using testing::cell_of;
using testing::key_of;
using testing::MapSnapshot;
using testing::point;
using testing::snapshot_map;

class AddToMap : public ::testing::Test {
 protected:
  void SetUp() override { cleanup_map(); }
  void TearDown() override { cleanup_map(); }

  void init(std::size_t capacity, float resolution = 1.0f, float sensitivity = 10.0f) {
    resolution_ = resolution;
    init_map(stream_, capacity, false, resolution, sensitivity, 0.0f);
  }
  void insert(const std::vector<PointXYZIT>& points, const std::array<double, 3>& translation = {0, 0, 0},
              const types::Quaternion& rotation = {}) {
    add_to_map(stream_, MetalBuffer::from_cloud(stream_, points), translation, rotation);
  }

  // Every occupied slot holds the cell and the key of the voxel its record describes, and the
  // table finds that cell at that slot.
  void expect_consistent(const MapSnapshot& s) const {
    const std::uint32_t occupied = std::min<std::uint32_t>(s.add_cursor, static_cast<std::uint32_t>(s.dists.size()));
    for (std::uint32_t slot = 0; slot < occupied; ++slot) {
      const auto& mean = s.dists[slot].mean;
      EXPECT_EQ(s.dists[slot].cell, cell_of(resolution_, mean[0], mean[1], mean[2])) << "slot " << slot;
      EXPECT_EQ(s.dist_keys[slot], kernels::hash_grid(s.dists[slot].cell)) << "slot " << slot;
      EXPECT_EQ(s.lookup(s.dists[slot].cell), slot) << "slot " << slot;
    }
  }

  // One point at the centre of cell (i, 0, 0) for each i.
  static std::vector<PointXYZIT> one_point_per_cell(std::initializer_list<int> cells) {
    std::vector<PointXYZIT> points;
    for (const int i : cells) points.push_back(point(static_cast<float>(i) + 0.5f, 0.5f, 0.5f));
    return points;
  }

  stream::Stream stream_;
  float resolution_ = 1.0f;
};

TEST_F(AddToMap, EmptyCloudOnlyRaisesTheScanCounter) {
  init(8);
  insert({point(0.5f, 0.5f, 0.5f)});
  const MapSnapshot before = snapshot_map();
  const ostrel_core::log::Capture capture;
  insert({});
  const MapSnapshot after = snapshot_map();
  EXPECT_EQ(after.scan_counter, before.scan_counter + 1);
  EXPECT_EQ(after.add_cursor, before.add_cursor);
  EXPECT_EQ(std::memcmp(after.dists.data(), before.dists.data(), before.dists.size() * sizeof(before.dists[0])), 0);
  EXPECT_EQ(after.dist_keys, before.dist_keys);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(AddToMap, OnePointMakesOneVoxelAtItsWorldPosition) {
  init(8);
  // A quarter turn about z, not normalised: the insertion normalises it.
  const double h = 2.0 * std::sqrt(0.5);
  insert({point(0.25f, 0.5f, 0.75f)}, {10.0, 0.0, 0.0}, {h, 0.0, 0.0, h});
  const MapSnapshot s = snapshot_map();
  EXPECT_EQ(s.scan_counter, 1u);
  EXPECT_EQ(s.add_cursor, 1u);
  const kernels::VoxelDistribution& voxel = s.dists[0];
  EXPECT_EQ(voxel.point_count, 1u);
  EXPECT_EQ(voxel.last_scan, 1u);
  EXPECT_NEAR(voxel.mean[0], 9.5f, 1e-5f);
  EXPECT_NEAR(voxel.mean[1], 0.25f, 1e-5f);
  EXPECT_NEAR(voxel.mean[2], 0.75f, 1e-5f);
  EXPECT_EQ(voxel.cov, kernels::Matrix3f{});
  EXPECT_EQ(voxel.transform, kernels::Matrix3f{});
  expect_consistent(s);
  EXPECT_EQ(get_map_size(), 1u);
  EXPECT_EQ(get_map(), (std::vector<std::array<float, 3>>{voxel.mean}));
}

TEST_F(AddToMap, SameScanTwiceDoublesCountsAndKeepsDistributions) {
  init(64, 0.5f);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
  std::vector<PointXYZIT> points;
  for (int i = 0; i < 500; ++i) points.push_back(point(coordinate(random), coordinate(random), 0.3f * coordinate(random)));
  insert(points, {1.0, 2.0, 3.0}, {0.9, 0.1, -0.2, 0.3});
  const MapSnapshot once = snapshot_map();
  insert(points, {1.0, 2.0, 3.0}, {0.9, 0.1, -0.2, 0.3});
  const MapSnapshot twice = snapshot_map();
  ASSERT_GT(once.add_cursor, 8u);
  EXPECT_EQ(twice.add_cursor, once.add_cursor);
  for (std::uint32_t slot = 0; slot < once.add_cursor; ++slot) {
    EXPECT_EQ(twice.dists[slot].point_count, 2 * once.dists[slot].point_count) << slot;
    EXPECT_EQ(twice.dists[slot].mean, once.dists[slot].mean) << slot;
    EXPECT_EQ(twice.dists[slot].cov, once.dists[slot].cov) << slot;
    EXPECT_EQ(twice.dists[slot].last_scan, 2u) << slot;
  }
  expect_consistent(twice);
}

TEST_F(AddToMap, ScanMeanIsBlendedByHowWellItFitsTheStoredDistribution) {
  // A flat patch at z = 0.5; the second scan is the same patch lifted by `lift`.
  const auto patch = [](float z) {
    std::vector<PointXYZIT> points;
    for (int i = 1; i <= 9; ++i) {
      for (int j = 1; j <= 9; ++j) points.push_back(point(0.1f * i - 0.05f, 0.1f * j - 0.05f, z));
    }
    return points;
  };
  struct Case {
    float lift;
    bool blended;
  };
  for (const Case c : {Case{0.1f, false}, Case{0.001f, true}}) {
    cleanup_map();
    init(8);
    insert(patch(0.5f));
    const kernels::VoxelDistribution stored = snapshot_map().dists[0];
    insert(patch(0.5f + c.lift));
    const MapSnapshot s = snapshot_map();
    const kernels::VoxelDistribution& now = s.dists[0];
    EXPECT_EQ(s.add_cursor, 1u);
    EXPECT_EQ(now.last_scan, 2u);
    if (c.blended) {
      EXPECT_EQ(now.point_count, 2 * stored.point_count);
      EXPECT_GT(now.mean[2], stored.mean[2]);
      EXPECT_LT(now.mean[2], stored.mean[2] + c.lift);
    } else {
      // The thin stored covariance puts the lifted mean far away: only last_scan changes.
      EXPECT_EQ(now.point_count, stored.point_count);
      EXPECT_EQ(now.mean, stored.mean);
      EXPECT_EQ(now.cov, stored.cov);
      EXPECT_EQ(now.transform, stored.transform);
    }
  }
}

TEST_F(AddToMap, BlendWeighsTheScanByItsMahalanobisFitAndTheVoxelsAge) {
  // Two scans of one voxel with full covariances and means 0.1 m apart, at a sensitivity where
  // the weight α of the second lies well inside (0, 1): the blend of mean, covariance and count
  // is recomputed here in f64 from the two point sets.
  const auto cloud = [](std::uint64_t seed, const Eigen::Vector3d& centre, const Eigen::Vector3d& spread) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<PointXYZIT> points;
    for (int k = 0; k < 60; ++k) {
      const Eigen::Vector3d e(u(rng), u(rng), u(rng));
      const Eigen::Vector3d p = centre + spread.cwiseProduct(e) + 0.3 * spread.x() * e.y() * Eigen::Vector3d::UnitZ();
      points.push_back(point(static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())));
    }
    return points;
  };
  struct Moments {
    Eigen::Vector3d mean;
    Eigen::Matrix3d cov;
  };
  const auto moments = [](const std::vector<PointXYZIT>& points) {
    Moments out{Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero()};
    for (const PointXYZIT& p : points) out.mean += Eigen::Vector3d(p.x, p.y, p.z);
    out.mean /= static_cast<double>(points.size());
    for (const PointXYZIT& p : points) {
      const Eigen::Vector3d d = Eigen::Vector3d(p.x, p.y, p.z) - out.mean;
      out.cov += d * d.transpose();
    }
    out.cov /= static_cast<double>(points.size());
    return out;
  };
  const std::vector<PointXYZIT> first = cloud(1, {0.5, 0.5, 0.5}, {0.3, 0.2, 0.1});
  const std::vector<PointXYZIT> second = cloud(2, {0.55, 0.45, 0.58}, {0.25, 0.3, 0.08});
  const float sensitivity = 12.0f;
  init(8, 1.0f, sensitivity);
  insert(first);
  insert(second);
  const MapSnapshot s = snapshot_map();
  ASSERT_EQ(s.add_cursor, 1u);
  const kernels::VoxelDistribution& voxel = s.dists[0];

  const Moments a = moments(first);
  const Moments b = moments(second);
  const Eigen::Vector3d delta = a.mean - b.mean;
  const double decay = std::max(1.0, std::log(static_cast<double>(first.size())));
  const Eigen::Matrix3d regularised = a.cov + 1e-6 * Eigen::Matrix3d::Identity();
  const double m_sq = delta.dot(regularised.inverse() * delta);
  const double alpha = std::exp(-m_sq / (2.0 * sensitivity / decay));
  ASSERT_GT(alpha, 0.1);
  ASSERT_LT(alpha, 0.9);
  const Eigen::Vector3d mean = a.mean * (1 - alpha) + b.mean * alpha;
  const Eigen::Matrix3d cov = a.cov * (1 - alpha) + b.cov * alpha + delta * delta.transpose() * alpha * (1 - alpha);

  EXPECT_EQ(voxel.point_count, first.size() + second.size());
  for (int r = 0; r < 3; ++r) {
    EXPECT_NEAR(voxel.mean[static_cast<std::size_t>(r)], mean[r], 1e-6) << r;
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(voxel.cov[static_cast<std::size_t>(3 * r + c)], cov(r, c), 1e-6) << r << ", " << c;
    }
  }
}

TEST_F(AddToMap, FullPoolEvictsTheFirstClaim) {
  init(4);
  insert(one_point_per_cell({0, 1, 2, 3}));
  const MapSnapshot full = snapshot_map();
  EXPECT_EQ(full.add_cursor, 4u);
  const kernels::Cell first_claim = full.dists[0].cell;
  insert(one_point_per_cell({5}));
  const MapSnapshot s = snapshot_map();
  EXPECT_EQ(get_map_size(), 4u);
  EXPECT_EQ(s.dist_keys[0], key_of(1.0f, 5.5f, 0.5f, 0.5f));
  EXPECT_EQ(s.lookup(first_claim), NOT_FOUND);
  EXPECT_EQ(get_map().size(), 4u);
  expect_consistent(s);
}

TEST_F(AddToMap, MoreNewVoxelsThanThePoolHoldsLeavesTheLastClaimsWhole) {
  init(4);
  insert(one_point_per_cell({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  const MapSnapshot s = snapshot_map();
  EXPECT_EQ(s.add_cursor, 10u);
  EXPECT_EQ(get_map_size(), 4u);
  expect_consistent(s);
  // New voxels claim in voxel order (ascending key bits): claims 6..9 survive in slots 2, 3, 0, 1.
  std::vector<std::int32_t> keys;
  for (int i = 0; i < 10; ++i) keys.push_back(key_of(1.0f, i + 0.5f, 0.5f, 0.5f));
  std::ranges::sort(keys, {}, [](std::int32_t k) { return std::bit_cast<std::uint32_t>(k); });
  EXPECT_EQ(s.dist_keys, (std::vector<std::int32_t>{keys[8], keys[9], keys[6], keys[7]}));
}

TEST_F(AddToMap, NewVoxelWrappingOntoAnUpdatedSlotReplacesItWhole) {
  init(4);
  insert(one_point_per_cell({0, 1, 2, 3}));
  const kernels::VoxelDistribution slot0 = snapshot_map().dists[0];
  // The voxel in slot 0 is updated by this scan, and the scan's one new voxel claims slot 0.
  std::vector<PointXYZIT> points{point(slot0.mean[0], 0.4f, 0.4f), point(slot0.mean[0], 0.6f, 0.6f)};
  points.push_back(point(7.5f, 0.5f, 0.5f));
  insert(points);
  const MapSnapshot s = snapshot_map();
  EXPECT_EQ(s.dist_keys[0], key_of(1.0f, 7.5f, 0.5f, 0.5f));
  EXPECT_EQ(s.dists[0].point_count, 1u);
  EXPECT_EQ(s.dists[0].cov, kernels::Matrix3f{});
  EXPECT_EQ(s.lookup(cell_of(1.0f, slot0.mean[0], 0.5f, 0.5f)), NOT_FOUND);
  expect_consistent(s);
}

// Cells whose keys collide (the XOR of the scaled coordinates gives (x, y, z) the key of
// (−x, −y, z), (x, −y, −z) or (−x, y, −z) for very many small cells, often four at a time) are
// still distinct voxels: each keeps its own points, mean and covariance, whether the cells
// arrive in one scan or one after the other, and a later scan finds each of them again.
TEST_F(AddToMap, CellsSharingAKeyStayDistinctVoxels) {
  using kernels::Cell;
  // Cell i gets a flat patch (even i) or an upright one (odd i) of its own size.
  const auto patch = [](Cell c, std::size_t i) {
    std::vector<PointXYZIT> points;
    const int side = 3 + static_cast<int>(i);
    for (int u = 1; u <= side; ++u) {
      for (int v = 1; v <= side; ++v) {
        const float a = static_cast<float>(u) / static_cast<float>(side + 1);
        const float b = static_cast<float>(v) / static_cast<float>(side + 1);
        points.push_back(i % 2 == 0 ? point(c.x + a, c.y + b, c.z + 0.5f) : point(c.x + 0.5f, c.y + a, c.z + b));
      }
    }
    return points;
  };
  struct Case {
    std::vector<Cell> cells;
    bool one_scan;
  };
  const std::vector<Cell> mirrored_xy{{1, 1, 0}, {-1, -1, 0}};
  const std::vector<Cell> mirrored_yz{{-4, -1, -1}, {-4, 1, 1}};
  const std::vector<Cell> mirrored_xz{{-3, -4, -1}, {3, -4, 1}};
  const std::vector<Cell> four{{-1, -1, -1}, {-1, 1, 1}, {1, -1, 1}, {1, 1, -1}};
  const Case cases[] = {
      {mirrored_xy, true}, {mirrored_xy, false}, {mirrored_yz, true}, {mirrored_yz, false},
      {mirrored_xz, true}, {mirrored_xz, false}, {four, true},        {four, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.cells) + (c.one_scan ? " in one scan" : " one per scan"));
    for (const Cell& cell : c.cells) ASSERT_EQ(kernels::hash_grid(cell), kernels::hash_grid(c.cells[0]));
    cleanup_map();
    init(64);
    std::vector<std::vector<PointXYZIT>> patches;
    for (std::size_t i = 0; i < c.cells.size(); ++i) patches.push_back(patch(c.cells[i], i));
    // All points, interleaved cell by cell, so that the sort by key alone would mix them.
    std::vector<PointXYZIT> all;
    const std::size_t longest = patches.back().size();
    for (std::size_t j = 0; j < longest; ++j) {
      for (const auto& points : patches) {
        if (j < points.size()) all.push_back(points[j]);
      }
    }
    if (c.one_scan) {
      insert(all);
    } else {
      for (const auto& points : patches) insert(points);
    }
    const MapSnapshot s = snapshot_map();
    EXPECT_EQ(s.add_cursor, c.cells.size());
    expect_consistent(s);
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
      const std::vector<PointXYZIT>& points = patches[i];
      double mean[3] = {0, 0, 0};
      for (const PointXYZIT& p : points) {
        mean[0] += p.x / static_cast<double>(points.size());
        mean[1] += p.y / static_cast<double>(points.size());
        mean[2] += p.z / static_cast<double>(points.size());
      }
      double cov[9] = {};
      for (const PointXYZIT& p : points) {
        const double d[3] = {p.x - mean[0], p.y - mean[1], p.z - mean[2]};
        for (int k = 0; k < 9; ++k) cov[k] += d[k / 3] * d[k % 3] / static_cast<double>(points.size());
      }
      const std::uint32_t slot = s.lookup(c.cells[i]);
      ASSERT_NE(slot, NOT_FOUND) << ::testing::PrintToString(c.cells[i]);
      const kernels::VoxelDistribution& voxel = s.dists[slot];
      EXPECT_EQ(voxel.point_count, points.size()) << i;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(voxel.mean[k], mean[k], 1e-5) << i << " mean " << k;
      for (int k = 0; k < 9; ++k) EXPECT_NEAR(voxel.cov[k], cov[k], 1e-5) << i << " cov " << k;
    }

    // The same points again: every voxel is found, its count doubles and its distribution stays.
    insert(all);
    const MapSnapshot again = snapshot_map();
    EXPECT_EQ(again.add_cursor, c.cells.size());
    for (std::uint32_t slot = 0; slot < c.cells.size(); ++slot) {
      EXPECT_EQ(again.dists[slot].point_count, 2 * s.dists[slot].point_count) << slot;
      EXPECT_EQ(again.dists[slot].mean, s.dists[slot].mean) << slot;
      EXPECT_EQ(again.dists[slot].cov, s.dists[slot].cov) << slot;
    }
    expect_consistent(again);
  }
}

// Far from the origin any number of cells can share a key: for every (x, y) some z gives the
// key 0. Twelve such cells in one scan, cell j holding j + 1 points, are twelve voxels.
TEST_F(AddToMap, AKeyOfManyCellsInOneScanGivesOneVoxelPerCell) {
  using kernels::Cell;
  // z × 83492791 ≡ (x × 73856093) XOR (y × 471943) (mod 2^32) gives key 0.
  std::uint32_t inverse = 83492791u;
  for (int i = 0; i < 5; ++i) inverse *= 2u - 83492791u * inverse;
  ASSERT_EQ(inverse * 83492791u, 1u);
  std::vector<Cell> cells;
  for (std::int32_t x = 1; cells.size() < 12; ++x) {
    for (std::int32_t y = -200; y <= 200 && cells.size() < 12; ++y) {
      const std::uint32_t xy = (static_cast<std::uint32_t>(x) * 73856093u) ^ (static_cast<std::uint32_t>(y) * 471943u);
      const auto z = std::bit_cast<std::int32_t>(xy * inverse);
      // Small enough that sums of a dozen coordinates stay exact in f32.
      if (std::abs(z) < (1 << 19)) cells.push_back({x, y, z});
    }
  }
  std::vector<PointXYZIT> points;
  for (std::size_t round = 0; round < cells.size(); ++round) {
    for (std::size_t j = round; j < cells.size(); ++j) {
      points.push_back(point(static_cast<float>(cells[j].x), static_cast<float>(cells[j].y), static_cast<float>(cells[j].z)));
    }
  }
  init(64);
  insert(points);
  const MapSnapshot s = snapshot_map();
  EXPECT_EQ(s.add_cursor, cells.size());
  expect_consistent(s);
  for (std::size_t j = 0; j < cells.size(); ++j) {
    ASSERT_EQ(kernels::hash_grid(cells[j]), 0);
    const std::uint32_t slot = s.lookup(cells[j]);
    ASSERT_NE(slot, NOT_FOUND) << ::testing::PrintToString(cells[j]);
    EXPECT_EQ(s.dists[slot].point_count, j + 1) << ::testing::PrintToString(cells[j]);
  }
}

TEST_F(AddToMap, PointsThatAreNotFiniteJoinNoVoxel) {
  init(8);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  insert({point(0.5f, 0.5f, 0.5f), point(nan, 0.5f, 0.5f), point(0.6f, 0.5f, 0.5f), point(0.5f, -inf, 0.5f)});
  const MapSnapshot s = snapshot_map();
  EXPECT_EQ(s.add_cursor, 1u);
  EXPECT_EQ(s.dists[0].point_count, 2u);
  EXPECT_NEAR(s.dists[0].mean[0], 0.55f, 1e-6f);
}

TEST_F(AddToMap, BadArgumentsAndMissingMapFailWithoutPoisoningTheLock) {
  const std::vector<PointXYZIT> points{point(0.5f, 0.5f, 0.5f)};
  EXPECT_EQ(error_of([&] { insert(points); }), "Map not initialised");
  EXPECT_EQ(get_map_size(), 0u);

  init(8);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(error_of([&] { insert(points, {nan, 0, 0}); }),
            "add_to_map: the translation (nan, 0, 0) is not finite");
  EXPECT_EQ(error_of([&] { insert(points, {0, 0, 0}, {0, 0, 0, 0}); }),
            "add_to_map: the rotation (0, 0, 0, 0) is not a finite, non-zero quaternion");
  const MetalBuffer wide(stream_, 32, 1);
  EXPECT_EQ(error_of([&] { add_to_map(stream_, wide, {0, 0, 0}, {}); }), "element size mismatch");
  // Each command buffer of an insertion refused in turn.
  for (const std::uint32_t granted : {0u, 1u, 2u}) {
    const compute::ScopedDeviceFault refuse(compute::DeviceFault::NoCommandBuffer, granted);
    EXPECT_EQ(error_of([&] { insert(points); }), "cb") << granted;
  }
  // The failed calls left the map untouched (the wrong-sized cloud and the refused command
  // buffers were counted as scans).
  const MapSnapshot s = snapshot_map();
  EXPECT_EQ(s.scan_counter, 4u);
  EXPECT_EQ(s.add_cursor, 0u);
  insert(points);
  EXPECT_EQ(get_map_size(), 1u);
}

TEST_F(AddToMap, NewMapDiscardsVoxelsAndRestartsScanNumbers) {
  init(8);
  insert({point(0.5f, 0.5f, 0.5f)});
  insert({point(1.5f, 0.5f, 0.5f)});
  EXPECT_EQ(snapshot_map().scan_counter, 2u);
  init(8);
  EXPECT_EQ(get_map_size(), 0u);
  insert({point(2.5f, 0.5f, 0.5f)});
  const MapSnapshot s = snapshot_map();
  EXPECT_EQ(s.add_cursor, 1u);
  EXPECT_EQ(s.dists[0].last_scan, 1u);
}

TEST_F(AddToMap, ScratchGrowsByHalfAndTheSortArrayToAPowerOfTwo) {
  init(4096, 0.25f);
  std::vector<PointXYZIT> points;
  for (int i = 0; i < 1100; ++i) points.push_back(point(0.01f * i, 0.0f, 0.0f));
  insert(points);
  MapSnapshot s = snapshot_map();
  EXPECT_EQ(s.scratch_cap, 1650u);
  EXPECT_EQ(s.packed_entries, 2048u);
  points.resize(1024);
  insert(points);
  s = snapshot_map();
  EXPECT_EQ(s.scratch_cap, 1650u);
  EXPECT_EQ(s.packed_entries, 2048u);
  expect_consistent(s);
}

// Insertions that claim a few hundred pool slots at most edit the table entries of the slots
// they claim; larger ones rebuild the table. Either way, after every insertion the table holds
// exactly one entry per occupied pool slot, each reachable from its key's hash position without
// crossing a free position, and every stored cell is found at its slot. The scans fall near the
// map origin, where many cells share a key, and overrun the pool, so that claims evict voxels
// whose keys sit in the middle of probe chains; in the small pool one insertion claims some
// slots twice.
TEST_F(AddToMap, TableKeepsOneReachableEntryPerPoolSlot) {
  struct Scan {
    std::size_t points;
    float spread;  // metres around the origin
  };
  const Scan scans[] = {{6, 2.0f}, {1, 0.2f},  {60, 2.0f}, {150, 3.0f}, {1500, 8.0f},
                        {9, 2.0f}, {40, 1.0f}, {100, 3.0f}, {400, 5.0f}};
  for (const std::size_t capacity : {64u, 512u}) {
    init(capacity, 0.5f);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(-0.5f, 0.5f);
    for (int round = 0; round < 4; ++round) {
      for (const Scan& scan : scans) {
        SCOPED_TRACE(::testing::Message() << "capacity " << capacity << ", round " << round << ", " << scan.points
                                          << " points");
        std::vector<PointXYZIT> points;
        for (std::size_t i = 0; i < scan.points; ++i) {
          points.push_back(point(scan.spread * unit(random), scan.spread * unit(random), scan.spread * unit(random)));
        }
        insert(points);
        const MapSnapshot s = snapshot_map();
        std::vector<std::pair<std::int32_t, std::uint32_t>> entries, pool;
        const std::uint32_t mask = s.table_cap - 1;
        for (std::uint32_t pos = 0; pos < s.table_cap; ++pos) {
          const std::int32_t key = s.table_keys[pos];
          if (key == kernels::EMPTY_KEY) continue;
          entries.emplace_back(key, s.table_vals[pos]);
          for (std::uint32_t p = kernels::hash_fn(key) & mask; p != pos; p = (p + 1) & mask) {
            ASSERT_NE(s.table_keys[p], kernels::EMPTY_KEY) << "entry at " << pos << " cut off from its hash position";
          }
        }
        for (std::uint32_t slot = 0; slot < s.dist_keys.size(); ++slot) {
          if (s.dist_keys[slot] != kernels::EMPTY_KEY) pool.emplace_back(s.dist_keys[slot], slot);
        }
        std::ranges::sort(entries);
        std::ranges::sort(pool);
        ASSERT_EQ(entries, pool);
        expect_consistent(s);
      }
    }
  }
}

TEST_F(AddToMap, LogsOneInfoLinePerInsertion) {
  init(8);
  const ostrel_core::log::Capture capture;
  insert({point(0.5f, 0.5f, 0.5f), point(1.5f, 0.5f, 0.5f)});
  const auto records = capture.records(ostrel_core::log::Level::Info, "ostrel_metal::map");
  ASSERT_EQ(records.size(), 1u);
  const std::string time = "[0-9]+(\\.[0-9]*[1-9])?(s|ms|µs|ns)";
  const std::regex line("\\[Metal\\] add_to_map: total=" + time + ", keys=" + time + ", sort=" + time +
                        ", build\\+rebuild=" + time);
  EXPECT_TRUE(std::regex_match(records[0].message, line)) << records[0].message;
}

// The sort on its own, against std::sort of the same (key bits, index) pairs: one worker for
// small sorts, fixed chunks on the pool for large ones; keys that share some or all of their
// bytes skip passes, which moves where the sorted pairs end up.
TEST(KeySort, MatchesStdSort) {
  const stream::Stream stream;
  std::mt19937 random(11);
  std::uniform_int_distribution<std::int32_t> few(-20, 20);
  std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max());
  struct Case {
    const char* name;
    std::uint32_t n;
    std::function<std::int32_t(std::uint32_t)> key;
  };
  const Case cases[] = {
      {"one pair", 1, [&](std::uint32_t) { return any(random); }},
      {"two pairs, descending", 2, [](std::uint32_t i) { return 5 - static_cast<std::int32_t>(i); }},
      {"mixed", 1100, [&](std::uint32_t i) { return i % 2 == 0 ? few(random) : any(random); }},
      {"one key", 3000, [](std::uint32_t) { return 1234567; }},
      {"only the top byte differs", 3000,
       [](std::uint32_t i) { return std::bit_cast<std::int32_t>(0x00ABCDEFu | ((i * 37u % 256u) << 24)); }},
      {"only the lowest byte differs", 3000, [](std::uint32_t i) { return static_cast<std::int32_t>(i * 101u % 256u); }},
      {"mixed, on the pool", 70001, [&](std::uint32_t i) { return i % 2 == 0 ? few(random) : any(random); }},
      {"three bytes differ, on the pool", 40000,
       [](std::uint32_t i) { return std::bit_cast<std::int32_t>((i * 2654435761u) & 0xFFFFFF00u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetalBuffer keys(stream, 4, c.n);
    MetalBuffer indices(stream, 4, c.n);
    MetalBuffer packed(stream, 8, std::bit_ceil(c.n));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (std::uint32_t i = 0; i < c.n; ++i) {
      const std::int32_t key = c.key(i);
      keys.elements<std::int32_t>()[i] = key;
      indices.elements<std::uint32_t>()[i] = i;
      expected.emplace_back(std::bit_cast<std::uint32_t>(key), i);
    }
    std::ranges::sort(expected);

    std::vector<std::uint32_t> counts;
    sort_keys(keys, indices, packed, c.n, counts);

    for (std::uint32_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(keys.elements<std::int32_t>()[i]), expected[i].first) << i;
      ASSERT_EQ(indices.elements<std::uint32_t>()[i], expected[i].second) << i;
    }
  }
}

}  // namespace
}  // namespace ostrel_metal
