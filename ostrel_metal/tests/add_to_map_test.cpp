#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <regex>

#include "ostrel_metal/device_faults.hpp"
#include "kernels/sort.hpp"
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

  // Every occupied slot holds the key of the voxel its record describes, and the table finds
  // that key at that slot.
  void expect_consistent(const MapSnapshot& s) const {
    const std::uint32_t occupied = std::min<std::uint32_t>(s.add_cursor, static_cast<std::uint32_t>(s.dists.size()));
    for (std::uint32_t slot = 0; slot < occupied; ++slot) {
      const auto& mean = s.dists[slot].mean;
      EXPECT_EQ(s.dist_keys[slot], key_of(resolution_, mean[0], mean[1], mean[2])) << "slot " << slot;
      EXPECT_EQ(s.lookup(s.dist_keys[slot]), slot) << "slot " << slot;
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

TEST_F(AddToMap, FullPoolEvictsTheFirstClaim) {
  init(4);
  insert(one_point_per_cell({0, 1, 2, 3}));
  const MapSnapshot full = snapshot_map();
  EXPECT_EQ(full.add_cursor, 4u);
  const std::int32_t first_claim = full.dist_keys[0];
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
  EXPECT_EQ(s.lookup(key_of(1.0f, slot0.mean[0], 0.5f, 0.5f)), NOT_FOUND);
  expect_consistent(s);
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
  {
    const compute::ScopedDeviceFault refuse(compute::DeviceFault::NoCommandBuffer, 1);
    EXPECT_EQ(error_of([&] { insert(points); }), "cb");
  }
  // The failed calls left the map untouched (the wrong-sized cloud and the refused command
  // buffer were counted as scans).
  const MapSnapshot s = snapshot_map();
  EXPECT_EQ(s.scan_counter, 2u);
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

// The sort on its own, against std::sort of the same (key bits, index) pairs.
TEST(KeySort, MatchesStdSortIncludingPadding) {
  const stream::Stream stream;
  std::mt19937 random(11);
  for (const std::uint32_t n : {1u, 2u, 3u, 1023u, 1024u, 1100u, 4999u}) {
    const std::uint32_t entries = std::bit_ceil(n);
    MetalBuffer keys(stream, 4, n);
    MetalBuffer indices(stream, 4, n);
    MetalBuffer packed(stream, 8, std::max<std::size_t>(entries, n * 3 / 2));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    std::uniform_int_distribution<std::int32_t> few(-20, 20);
    std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max());
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::int32_t key = i % 2 == 0 ? few(random) : any(random);
      keys.elements<std::int32_t>()[i] = key;
      indices.elements<std::uint32_t>()[i] = i;
      expected.emplace_back(std::bit_cast<std::uint32_t>(key), i);
    }
    std::ranges::sort(expected);

    GpuPhase phase(stream, ensure_pipelines(stream.device()));
    encode_key_sort(phase, keys, indices, packed, n);
    phase.commit_and_wait();

    for (std::uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(keys.elements<std::int32_t>()[i]), expected[i].first) << n << " @" << i;
      ASSERT_EQ(indices.elements<std::uint32_t>()[i], expected[i].second) << n << " @" << i;
    }
    const std::span<const std::uint64_t> sorted = packed.elements<const std::uint64_t>();
    EXPECT_EQ(std::count(sorted.begin() + n, sorted.begin() + entries, kernels::SORT_PAD), entries - n) << n;
  }
}

}  // namespace
}  // namespace ostrel_metal
