/*
 * Tests IVoxHashMap, which moves each scan into world coordinates with a pose, groups points by
 * cell of the map resolution, and merges the groups into a Livodish store keyed by cell_key.
 * voxel_at reads a stored distribution back through the same key path, so tests can inspect voxels
 * by position. insert_count counts add calls, including calls whose points were all skipped and
 * calls made before clear. Its value becomes the last_scan stamp of the voxels that a call
 * touches. The plane-fit tests pool neighbouring distributions of a planar patch and compare the
 * result with the known plane.
 */
#include "quarn/ivox_hash_map.hpp"
#include "quarn/cell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"

namespace quarn {
namespace {

using ostrel_core::PointXYZIT;
using ostrel_core::RigidPose;

// Sets the coordinates and leaves the two remaining fields at zero.
PointXYZIT point(float x, float y, float z) { return PointXYZIT{x, y, z, 0.0f, 0.0f}; }

// Recomputes the key the map itself uses: the cell of p at the map's inverse resolution, then
// cell_key. Returns an empty optional when that cell holds no voxel.
std::optional<VoxelDistribution> voxel_at(const IVoxHashMap& map, const Eigen::Vector3f& p) {
  return map.store().find(cell_key(cell_of(p, map.inv_resolution())));
}

TEST(IVoxHashMap, DefaultMap) {
  const IVoxHashMap map;
  EXPECT_EQ(map.store().capacity(), 100000u);
  EXPECT_EQ(map.nearby(), IVoxNearbyType::Nearby18);
  // Also pins the numeric value of the enumerator, not only its name.
  EXPECT_EQ(static_cast<int>(map.nearby()), 2);
  EXPECT_EQ(map.resolution(), 0.2f);
  // Compared exactly, so inv_resolution must equal the float quotient 1 / 0.2.
  EXPECT_EQ(map.inv_resolution(), 1.0f / 0.2f);
  EXPECT_EQ(map.store().sensitivity(), 3.0f);
  EXPECT_EQ(map.store().distance_limit(), 0.05f);
  EXPECT_EQ(map.insert_count(), 0u);
  EXPECT_TRUE(map.get_entire_map().empty());
}

// Each case breaks exactly one parameter: zero capacity, a non-positive or non-finite resolution,
// or a zero or NaN sensitivity.
TEST(IVoxHashMap, RejectsAnUnusableConfiguration) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::size_t capacity;
    float resolution;
    float sensitivity;
  };
  const Case cases[] = {{0, 0.5f, 3}, {10, 0, 3}, {10, -0.5f, 3}, {10, nan, 3}, {10, inf, 3},
                        {10, 0.5f, 0}, {10, 0.5f, nan}};
  for (const auto& c : cases) {
    EXPECT_THROW(IVoxHashMap(c.capacity, IVoxNearbyType::Nearby26, c.resolution, c.sensitivity), ostrel_core::Error)
        << c.capacity << " " << c.resolution << " " << c.sensitivity;
  }
}

// The two identical points fall into one group of count 2 with zero covariance, and (5, 5, 5) gets
// a second voxel. The stamp is 1 because this is the first add.
TEST(IVoxHashMapAdd, IdenticalPointsFormOneDistribution) {
  IVoxHashMap map(100, IVoxNearbyType::Nearby26, 0.5f, 3.0f);
  const std::vector<PointXYZIT> scan{point(1, 1, 1), point(5, 5, 5), point(1, 1, 1)};
  map.add(scan, RigidPose{});
  EXPECT_EQ(map.insert_count(), 1u);
  EXPECT_EQ(map.store().size(), 2u);
  const auto d = voxel_at(map, {1, 1, 1});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->point_count, 2u);
  EXPECT_EQ(d->last_scan, 1u);
  EXPECT_EQ(d->mean, Eigen::Vector3f(1, 1, 1));
  EXPECT_EQ(d->cov, Eigen::Matrix3f::Zero());
}

// Distinct points of one cell reach the store separately and merge through its blend. A gap of
// 0.0001 m is taken, so the count becomes 2. A gap of 0.1 m is refused, so the count stays 1 while
// the voxel still receives the stamp of the second add.
TEST(IVoxHashMapAdd, DistinctPointsOfOneCellMergeInTheStore) {
  IVoxHashMap map(100, IVoxNearbyType::Nearby26, 0.5f, 3.0f);
  // Close enough for the blend to take the second point, and far enough to be rejected.
  map.add(std::vector{point(1, 1, 1), point(1.0001f, 1, 1)}, RigidPose{});
  map.add(std::vector{point(2, 2, 2), point(2.1f, 2, 2)}, RigidPose{});
  EXPECT_EQ(map.store().size(), 2u);
  EXPECT_EQ(voxel_at(map, {1, 1, 1})->point_count, 2u);
  const auto rejected = voxel_at(map, {2, 2, 2});
  EXPECT_EQ(rejected->point_count, 1u);
  EXPECT_EQ(rejected->last_scan, 2u);
  EXPECT_EQ(map.insert_count(), 2u);
}

TEST(IVoxHashMapAdd, InsertsAtThePose) {
  IVoxHashMap map(100, IVoxNearbyType::Nearby26, 0.5f, 3.0f);
  RigidPose pose;
  // Rotating (1, 0, 0) by 90° about z gives (0, 1, 0), and the translation moves it to (1, 3, 3).
  // (0, 0, 2) lies on the axis and only shifts, to (1, 2, 5).
  pose.rotation = {0.0, 0.0, std::sqrt(0.5), std::sqrt(0.5)};  // 90° about z, stored (x, y, z, w)
  pose.translation = {1.0, 2.0, 3.0};
  map.add(std::vector{point(1, 0, 0), point(0, 0, 2)}, pose);
  auto means = map.get_entire_map();
  ASSERT_EQ(means.size(), 2u);
  // Sorting by z makes the check independent of the order get_entire_map returns.
  std::sort(means.begin(), means.end(), [](const auto& a, const auto& b) { return a.z() < b.z(); });
  EXPECT_LE((means[0] - Eigen::Vector3f(1, 3, 3)).norm(), 1e-6f);
  EXPECT_LE((means[1] - Eigen::Vector3f(1, 2, 5)).norm(), 1e-6f);
}

// The test changes the default debounce interval, so TearDown sets it back to 1.0 s for later
// tests.
class IVoxHashMapNonFinite : public ::testing::Test {
 protected:
  void TearDown() override { ostrel_core::log_debouncer::set_default_debounce_secs(1.0); }
};

TEST_F(IVoxHashMapNonFinite, PointsThatAreNotFiniteAreSkippedAndSaidSoRateLimited) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  IVoxHashMap map(100, IVoxNearbyType::Nearby26, 0.5f, 3.0f);
  // At resolution 0.5, 0.01 · 2 = 0.02 rounds to the origin cell. Its voxel is kept to show that a
  // NaN point, whose cell is also the origin's, leaves that voxel untouched.
  map.add(std::vector{point(0.01f, 0, 0)}, RigidPose{});
  const auto before = voxel_at(map, {0, 0, 0});

  ostrel_core::log::Capture capture;
  // Returns only Warn records of the quarn::localmap target and clears the capture, so each check
  // sees only the records logged since the previous one.
  const auto warnings = [&] {
    const auto records = capture.records(ostrel_core::log::Level::Warn, "quarn::localmap");
    capture.clear();
    return records;
  };
  // NaN and infinite points have saturated cells; a NaN cell is the origin's.
  const std::vector bad{point(nan, 0, 0), point(0, inf, 0), point(0, 0, 3e38f)};
  // A z translation of 3e38 pushes the third point's world z past the largest float, about 3.4e38,
  // so all three points become non-finite.
  const RigidPose far{{0, 0, 0, 1}, {0, 0, 3e38}};
  ostrel_core::log_debouncer::set_default_debounce_secs(0.0);  // every question is let through
  map.add(bad, far);
  EXPECT_EQ(map.store().size(), 1u);
  EXPECT_EQ(voxel_at(map, {0, 0, 0}), before);
  EXPECT_THAT(warnings(), testing::ElementsAre(testing::Field(
                              &ostrel_core::log::Record::message,
                              "Skipped 3 points with non-finite world coordinates of scan 2")));
  // The add whose points were all skipped still advanced the counter to 2, the scan number quoted
  // in the warning.
  EXPECT_EQ(map.insert_count(), 2u);

  // Every scan of a sensor that sends such points would warn again: only one per interval.
  ostrel_core::log_debouncer::set_default_debounce_secs(3600.0);
  // Within the hour-long interval, the repeated warnings are suppressed, and none of these points
  // enters the store.
  for (int scan = 0; scan < 3; ++scan) map.add(bad, far);
  EXPECT_THAT(warnings(), testing::IsEmpty());
  EXPECT_EQ(map.store().size(), 1u);
}

// Many points close together in few cells, so that merges are accepted and their order
// shows in the result; with duplicates, so that groups have more than one point.
std::vector<PointXYZIT> clustered_scan() {
  // A fixed seed makes the scan reproducible. At resolution 0.5, every cluster centre is a cell
  // centre, and jitter of ±0.2 mm never leaves the cell. Each cluster has 30 points plus 8
  // duplicates (i = 0, 4, …, 28), giving 40 × 38 = 1520 points.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> jitter(-2e-4f, 2e-4f);
  std::vector<PointXYZIT> scan;
  for (int cluster = 0; cluster < 40; ++cluster) {
    const float cx = 0.5f * static_cast<float>(cluster % 7);
    const float cy = 0.5f * static_cast<float>(cluster / 7);
    for (int i = 0; i < 30; ++i) {
      const auto p = point(cx + jitter(rng), cy + jitter(rng), jitter(rng));
      scan.push_back(p);
      if (i % 4 == 0) scan.push_back(p);
    }
  }
  return scan;
}

TEST(IVoxHashMapAdd, TheResultDoesNotDependOnTheOrderOfTheScan) {
  auto scan = clustered_scan();
  // A capacity of 1000 is well above the 40 occupied cells, so no replacement can make the results
  // differ.
  IVoxHashMap reference(1000, IVoxNearbyType::Nearby26, 0.5f, 3.0f);
  reference.add(scan, RigidPose{});
  const auto expected = reference.get_entire_map();

  std::mt19937 rng(99);
  for (int trial = 0; trial < 5; ++trial) {
    std::shuffle(scan.begin(), scan.end(), rng);
    IVoxHashMap map(1000, IVoxNearbyType::Nearby26, 0.5f, 3.0f);
    map.add(scan, RigidPose{});
    // The means must match in the same order and exactly, not just as a set.
    ASSERT_EQ(map.get_entire_map(), expected) << trial;
    // Each mean lies inside its own cell, since the jitter is far below half a cell, so looking a
    // voxel up by its mean finds it.
    for (const auto& mean : expected) ASSERT_EQ(voxel_at(map, mean), voxel_at(reference, mean)) << trial;
  }
}

TEST(IVoxHashMap, ClearEmptiesTheMapWhichFillsAgain) {
  // A capacity of 3 exactly fits the three cells of the first add.
  IVoxHashMap map(3, IVoxNearbyType::Nearby26, 0.5f, 3.0f);
  map.add(std::vector{point(0, 0, 0), point(2, 0, 0), point(4, 0, 0)}, RigidPose{});
  map.clear();
  EXPECT_TRUE(map.get_entire_map().empty());
  // clear keeps the add counter and the configuration, so the next add is stamped 2.
  EXPECT_EQ(map.insert_count(), 1u);
  EXPECT_EQ(map.resolution(), 0.5f);

  map.add(std::vector{point(0, 2, 0), point(0, 4, 0)}, RigidPose{});
  EXPECT_EQ(map.get_entire_map().size(), 2u);
  EXPECT_EQ(voxel_at(map, {0, 2, 0})->last_scan, 2u);
  EXPECT_FALSE(voxel_at(map, {2, 0, 0}));
}

// Points of the plane z = 0.2 x + 0.1 y + 0.5, one per cell of a 0.2 m grid.
std::vector<PointXYZIT> planar_patch() {
  std::vector<PointXYZIT> scan;
  for (int i = -6; i <= 6; ++i)
    for (int j = -6; j <= 6; ++j) {
      const float x = 0.2f * static_cast<float>(i);
      const float y = 0.2f * static_cast<float>(j);
      scan.push_back(point(x, y, 0.2f * x + 0.1f * y + 0.5f));
    }
  return scan;
}

TEST(IVoxHashMapPlaneFit, APlanarPatchGivesItsPlane) {
  IVoxHashMap map;
  map.add(planar_patch(), RigidPose{});
  // For z = 0.2x + 0.1y + 0.5, the normal is (−0.2, −0.1, 1). Only the absolute dot product is
  // checked because the sign of a fitted normal is free.
  const Eigen::Vector3f expected_normal = Eigen::Vector3f(-0.2f, -0.1f, 1.0f).normalized();
  for (const Eigen::Vector3f& query : {Eigen::Vector3f(0, 0, 0.5f), Eigen::Vector3f(0.4f, -0.3f, 0.55f)}) {
    const auto plane = map.plane_fit_from_distributions(query);
    ASSERT_TRUE(plane) << query.transpose();
    EXPECT_NEAR(std::abs(plane->normal.dot(expected_normal)), 1.0f, 1e-4f);
    // Points of the plane satisfy n · x + d = 0.
    for (const Eigen::Vector3f& on_plane : {Eigen::Vector3f(0, 0, 0.5f), Eigen::Vector3f(1, 1, 0.8f)}) {
      // (1, 1, 0.8) lies on the plane since 0.2 + 0.1 + 0.5 = 0.8, even though it is outside the
      // patch.
      EXPECT_NEAR(plane->normal.dot(on_plane) + plane->offset, 0.0f, 1e-4f);
    }
  }
  // Far from the patch there is nothing to fit.
  EXPECT_FALSE(map.plane_fit_from_distributions({5, 5, 5}));
  // A NaN query has no usable cell and yields no plane.
  EXPECT_FALSE(map.plane_fit_from_distributions({std::numeric_limits<float>::quiet_NaN(), 0, 0.5f}));
}

TEST(IVoxHashMapPlaneFit, LowerResolutionFits) {
  IVoxHashMap map;
  map.add(planar_patch(), RigidPose{});
  const Eigen::Vector3f query(0.1f, 0.1f, 0.53f);

  const auto fine = map.plane_fit_from_distributions(query);
  const auto factor_one = map.plane_fit_from_distributions_lower_res(query, 1);
  ASSERT_TRUE(fine && factor_one);
  // Factor 1 must give bit-for-bit the same plane as the fine fit, not just a close one.
  EXPECT_EQ(factor_one->normal, fine->normal);
  EXPECT_EQ(factor_one->offset, fine->offset);

  const auto coarse = map.plane_fit_from_distributions_lower_res(query, 3);
  ASSERT_TRUE(coarse);
  EXPECT_NEAR(std::abs(coarse->normal.dot(Eigen::Vector3f(-0.2f, -0.1f, 1.0f).normalized())), 1.0f, 1e-4f);

  // Refused factors raise the same BrokenInvariant message as encompassing_voxel_iter.
  for (const std::int32_t factor : {0, -2}) {
    try {
      (void)map.plane_fit_from_distributions_lower_res(query, factor);
      ADD_FAILURE() << factor;
    } catch (const ostrel_core::BrokenInvariant& e) {
      EXPECT_STREQ(e.what(), "Factor must be positive.");
    }
  }
}

}  // namespace
}  // namespace quarn
