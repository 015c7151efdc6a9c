/*
 * Tests VoxelDistribution, a per-voxel record of point count, last-scan stamp, mean, covariance
 * and a transform. from_point and from_points build records directly. update blends another record
 * in with a weight that falls with the Mahalanobis distance and with the log of the count, and
 * update_from_point grows a record one point at a time. After a successful blend the transform
 * factorises the covariance, but it is kept when the covariance has no factor. pool combines two
 * records into the statistics of their union. Expected values are recomputed in double from the
 * formulas and compared within small tolerances.
 */
#include "quarn/voxel_distribution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quarn {
namespace {

constexpr float kSensitivity = 3.0f;

// Builds a record with a diagonal covariance and the default identity transform.
VoxelDistribution record(std::uint64_t count, const Eigen::Vector3f& mean, const Eigen::Vector3f& cov_diagonal,
                         std::uint64_t last_scan = 1) {
  VoxelDistribution d;
  d.point_count = count;
  d.last_scan = last_scan;
  d.mean = mean;
  d.cov = cov_diagonal.asDiagonal();
  return d;
}

// Compares by the largest absolute entry difference and prints both matrices on failure.
void expect_near(const Eigen::MatrixXf& actual, const Eigen::MatrixXf& expected, float tolerance) {
  ASSERT_EQ(actual.rows(), expected.rows());
  ASSERT_EQ(actual.cols(), expected.cols());
  EXPECT_LE((actual - expected).cwiseAbs().maxCoeff(), tolerance) << "actual\n" << actual << "\nexpected\n" << expected;
}

TEST(VoxelDistribution, DefaultAndSinglePointRecords) {
  const VoxelDistribution fresh;
  EXPECT_EQ(fresh.point_count, 0u);
  EXPECT_EQ(fresh.last_scan, 0u);
  EXPECT_EQ(fresh.transform, Eigen::Matrix3f::Identity());
  EXPECT_EQ(fresh.mean, Eigen::Vector3f::Zero());
  EXPECT_EQ(fresh.cov, Eigen::Matrix3f::Zero());

  const auto single = VoxelDistribution::from_point({1, 2, 3});
  EXPECT_EQ(single.point_count, 1u);
  EXPECT_EQ(single.last_scan, 0u);
  EXPECT_EQ(single.mean, Eigen::Vector3f(1, 2, 3));
  EXPECT_EQ(single.cov, Eigen::Matrix3f::Zero());
}

TEST(VoxelDistribution, FromPointsIsMeanAndPopulationCovariance) {
  // An empty list yields the default record; even the stamp 7 is dropped.
  EXPECT_EQ(VoxelDistribution::from_points({}, 7), VoxelDistribution{});

  const std::vector<Eigen::Vector3f> points{{0, 0, 0}, {2, 0, 0}, {0, 4, 0}, {2, 4, 2}};
  const auto d = VoxelDistribution::from_points(points, 7);
  EXPECT_EQ(d.point_count, 4u);
  EXPECT_EQ(d.last_scan, 7u);
  EXPECT_EQ(d.transform, Eigen::Matrix3f::Identity());
  expect_near(d.mean, Eigen::Vector3f(1, 2, 0.5f), 1e-6f);
  Eigen::Matrix3f expected;
  // Dividing by n = 4 gives a population covariance. For example, z = 0, 0, 0, 2 has mean 0.5 and
  // deviations −0.5, −0.5, −0.5, 1.5, so var z = (3 · 0.25 + 2.25) / 4 = 0.75. The x and z
  // deviations give xz = (0.5 − 0.5 + 0.5 + 1.5) / 4 = 0.5.
  expected << 1, 0, 0.5f,  //
      0, 4, 1,             //
      0.5f, 1, 0.75f;
  expect_near(d.cov, expected, 1e-6f);
}

// An empty other leaves even the stamp at 4 rather than moving it to 9.
TEST(VoxelDistributionUpdate, EmptyOtherChangesNothing) {
  auto self = record(5, {1, 2, 3}, {0.1f, 0.1f, 0.1f}, 4);
  const auto before = self;
  self.update(VoxelDistribution{}, 9, kSensitivity, 0.05f);
  EXPECT_EQ(self, before);
}

// An empty self copies the other record whole, transform included, but takes the call's stamp 9
// rather than the other's 2.
TEST(VoxelDistributionUpdate, EmptySelfTakesOtherAndTheStamp) {
  VoxelDistribution self;
  auto other = record(3, {1, 2, 3}, {0.2f, 0.3f, 0.4f}, 2);
  other.transform = Eigen::Matrix3f::Constant(0.5f);
  self.update(other, 9, kSensitivity, 0.05f);
  EXPECT_EQ(self.point_count, 3u);
  EXPECT_EQ(self.last_scan, 9u);
  EXPECT_EQ(self.transform, other.transform);
  EXPECT_EQ(self.mean, other.mean);
  EXPECT_EQ(self.cov, other.cov);
}

// After a rejection, the count also stays at 5; only last_scan moves.
TEST(VoxelDistributionUpdate, RejectedBlendOnlyTakesTheStamp) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const VoxelDistribution others[] = {
      record(1, {5, 0, 0}, {0, 0, 0}),        // far: weight far below 1e-5
      record(1, {nan, 0, 0}, {0, 0, 0}),      // a weight that is not a number never passes
  };
  for (const auto& other : others) {
    auto self = record(5, {0.1f, 0, 0}, {0.01f, 0.01f, 0.01f}, 4);
    auto expected = self;
    expected.last_scan = 9;
    self.update(other, 9, kSensitivity, 0.05f);
    EXPECT_EQ(self, expected) << other.mean.transpose();
  }
}

TEST(VoxelDistributionUpdate, BlendWeightShrinksWithTheLogOfTheCount) {
  // d² = Δᵀ (cov + 1e-6 I)⁻¹ Δ and w = exp(−d² / (2 s / max(ln n, 1))).
  struct Case {
    std::uint64_t count;
    double log_term;
  };
  // A count of 5 scales by ln 5 ≈ 1.61. For a count of 2, ln 2 ≈ 0.69 is raised to 1.
  const Case cases[] = {{5, std::log(5.0)}, {2, 1.0}};
  for (const auto& c : cases) {
    auto self = record(c.count, {0, 0, 0}, {0.04f, 0.01f, 0.01f});
    const auto other = record(3, {0.05f, 0.02f, 0}, {0.02f, 0.02f, 0.02f});
    self.update(other, 9, kSensitivity, 0.05f);

    const Eigen::Vector3d delta(-0.05, -0.02, 0.0);
    // Only self's covariance enters d². Here d² ≈ 0.0625 + 0.0400 = 0.1025, so w ≈ exp(−0.1025 /
    // 3.73) ≈ 0.973 for count 5 and exp(−0.1025 / 6) ≈ 0.983 for count 2.
    const double d2 = delta.x() * delta.x() / 0.040001 + delta.y() * delta.y() / 0.010001;
    const double w = std::exp(-d2 / (2.0 * kSensitivity / c.log_term));
    const Eigen::Vector3d expected_mean = w * Eigen::Vector3d(0.05, 0.02, 0.0);
    Eigen::Matrix3d expected_cov = (1 - w) * Eigen::Vector3d(0.04, 0.01, 0.01).asDiagonal().toDenseMatrix() +
                                   w * Eigen::Matrix3d::Identity() * 0.02 + w * (1 - w) * delta * delta.transpose();

    EXPECT_EQ(self.point_count, c.count + 3) << c.count;
    EXPECT_EQ(self.last_scan, 9u);
    expect_near(self.mean, expected_mean.cast<float>(), 1e-6f);
    expect_near(self.cov, expected_cov.cast<float>(), 1e-6f);
    // The new transform factorises the new covariance.
    EXPECT_EQ(self.transform.triangularView<Eigen::StrictlyUpper>().toDenseMatrix(), Eigen::Matrix3f::Zero());
    expect_near(self.transform * self.transform.transpose(), self.cov, 1e-6f);
  }
}

TEST(VoxelDistributionUpdate, KeepsTheTransformWhenTheBlendHasNoFactor) {
  // Both records lie on one point: the blended covariance is zero and cannot be factorised.
  auto self = record(4, {1, 1, 1}, {0, 0, 0});
  self.transform = Eigen::Matrix3f::Constant(2.0f);
  // Coinciding means give d² = 0 and w = 1, so the blend is accepted and the count rises to 6, yet
  // the transform is kept.
  self.update(record(2, {1, 1, 1}, {0, 0, 0}), 9, kSensitivity, 0.05f);
  EXPECT_EQ(self.point_count, 6u);
  EXPECT_EQ(self.transform, Eigen::Matrix3f::Constant(2.0f));
}

TEST(VoxelDistributionUpdateFromPoint, BuildsUpFromTheFirstTwoPoints) {
  VoxelDistribution d;
  d.update_from_point({1, 2, 3}, 4, kSensitivity, 0.5f);
  EXPECT_EQ(d.point_count, 1u);
  EXPECT_EQ(d.last_scan, 4u);
  EXPECT_EQ(d.mean, Eigen::Vector3f(1, 2, 3));
  // The transform of a single point is zero, not the identity of a default record.
  EXPECT_EQ(d.transform, Eigen::Matrix3f::Zero());

  // Farther than the limit: only the stamp changes.
  auto far = d;
  // (2, 2, 3) is 1 away, beyond the 0.5 limit.
  far.update_from_point({2, 2, 3}, 5, kSensitivity, 0.5f);
  auto expected = d;
  expected.last_scan = 5;
  EXPECT_EQ(far, expected);

  // Within the limit: the sample covariance of the two points, whose rank-1 spread has no
  // Cholesky factor, so the transform is the root of its eigenvalues.
  d.update_from_point({1.4f, 2, 3}, 5, kSensitivity, 0.5f);
  EXPECT_EQ(d.point_count, 2u);
  expect_near(d.mean, Eigen::Vector3f(1.2f, 2, 3), 1e-6f);
  Eigen::Matrix3f cov = Eigen::Matrix3f::Zero();
  cov(0, 0) = 0.08f;  // (0.4)² / 2
  expect_near(d.cov, cov, 1e-6f);
  EXPECT_NEAR(d.transform.diagonal().maxCoeff(), std::sqrt(0.08f), 1e-5f);
  EXPECT_EQ(d.transform.diagonal().minCoeff(), 0.0f);
}

TEST(VoxelDistributionUpdateFromPoint, LaterPointsBlendWithTheCovarianceBeforeThem) {
  auto d = record(3, {0, 0, 0}, {0.04f, 0.04f, 0.01f});
  const Eigen::Vector3f p(0.1f, 0, 0);
  d.update_from_point(p, 6, kSensitivity, 0.05f);

  // With d² = 0.01 / 0.040001 ≈ 0.25 and s = 3, w = exp(−0.25 / 6) ≈ 0.959, so the mean moves to
  // about 0.0959.
  const double d2 = 0.01 / 0.040001;
  // ln(count − 1) = ln 2 is below 1, so the sensitivity is used unscaled.
  const double s = kSensitivity / std::max(std::log(2.0), 1.0);
  const double w = std::exp(-d2 / (2.0 * s));
  EXPECT_EQ(d.point_count, 4u);
  EXPECT_EQ(d.last_scan, 6u);
  EXPECT_NEAR(d.mean.x(), w * 0.1, 1e-6);
  const double residual = 0.1 * (1 - w);
  EXPECT_NEAR(d.cov(0, 0), (1 - w) * 0.04 + w * residual * residual, 1e-6);
  // The transform matches the square roots of the earlier diagonal plus 1e-6, so it factors the
  // covariance before this point, not after it.
  EXPECT_NEAR(d.transform(0, 0), std::sqrt(0.040001), 1e-6);
  EXPECT_NEAR(d.transform(2, 2), std::sqrt(0.010001), 1e-6);
}

TEST(VoxelDistributionUpdateFromPoint, PointsThatAreNotFiniteOnlyTakeTheStamp) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Counts 0, 1 and 3 cover the first-point, second-point and blending paths. The limit of 10 is
  // large, so distance is not what rejects the points.
  for (const std::uint64_t count : {0u, 1u, 3u}) {
    auto d = record(count, {0, 0, 0}, {0.04f, 0.04f, 0.01f});
    auto expected = d;
    expected.last_scan = 8;
    d.update_from_point({nan, 0, 0}, 8, kSensitivity, 10.0f);
    d.update_from_point({0, inf, 0}, 8, kSensitivity, 10.0f);
    EXPECT_EQ(d, expected) << count;
  }
}

TEST(VoxelDistributionPool, EqualsTheStatisticsOfTheUnion) {
  const std::vector<Eigen::Vector3f> a{{0, 0, 0}, {1, 0.5f, 0}, {0.2f, 1, 0.1f}, {0.7f, 0.3f, -0.4f}, {0.1f, 0.1f, 0.9f}};
  const std::vector<Eigen::Vector3f> b{{3, 1, 0}, {2.5f, 1.5f, 0.5f}, {3.2f, 0.4f, -0.2f}};
  std::vector<Eigen::Vector3f> both = a;
  both.insert(both.end(), b.begin(), b.end());

  auto acc = VoxelDistribution::from_points(a, 2);
  acc.transform = Eigen::Matrix3f::Constant(3.0f);
  acc.pool(VoxelDistribution::from_points(b, 5));
  const auto expected = VoxelDistribution::from_points(both, 0);

  // 5 + 3 points; the looser 1e-5 tolerance on the covariance absorbs float rounding in combining
  // the two spreads.
  EXPECT_EQ(acc.point_count, 8u);
  expect_near(acc.mean, expected.mean, 1e-6f);
  expect_near(acc.cov, expected.cov, 1e-5f);
  // The accumulator keeps its own transform and stamp.
  EXPECT_EQ(acc.transform, Eigen::Matrix3f::Constant(3.0f));
  EXPECT_EQ(acc.last_scan, 2u);
}

TEST(VoxelDistributionPool, EmptySidesAreNeutral) {
  const auto other = record(4, {1, 2, 3}, {0.1f, 0.2f, 0.3f}, 6);
  VoxelDistribution acc;
  // Pooling into an empty record takes the other's statistics but keeps its own stamp 0 and
  // identity transform.
  acc.pool(other);
  EXPECT_EQ(acc.point_count, 4u);
  EXPECT_EQ(acc.mean, other.mean);
  EXPECT_EQ(acc.cov, other.cov);
  EXPECT_EQ(acc.last_scan, 0u);
  EXPECT_EQ(acc.transform, Eigen::Matrix3f::Identity());

  const auto before = acc;
  // Pooling an empty record is a no-op.
  acc.pool(VoxelDistribution{});
  EXPECT_EQ(acc, before);
}

}  // namespace
}  // namespace quarn
