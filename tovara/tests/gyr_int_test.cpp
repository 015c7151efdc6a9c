/*
 * Tests pin so3_jacobian's switch from its first-order form to its closed form, and GyrInt's
 * behaviour: what it reports before any reset, the interpolated sample it lays down at the span
 * start on its first integration after reset, and how it accumulates the inverse rotation at a
 * constant rate. The tests then drive the integrator through ImuProcess: integrate_gyr, the
 * undistortion transform that carries the inverse span rotation into the lidar frame through the
 * extrinsic, and undistort_cloud_livox, which moves each point by its share of a pose. Every test
 * calls reset before integrate, and builds its samples with imu_at, setting only the fields it
 * reads.
 */
#include "tovara/imu/gyr_int.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "front_end_support.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/rotation.hpp"
#include "tovara/imu/imu_process.hpp"

namespace tovara::imu {
namespace {

using namespace ostrel_core;
using rotation::Quaternion;
using tovara::testing::imu_at;

// Tight, because each expected value is a closed form evaluated the same way as the code under
// test.
constexpr double kTolerance = 1e-12;

// Compares component by component, so a quaternion and its negation fail even though they are the
// same rotation; that is why the undistortion test canonicalises the span rotation first.
void expect_quaternion_near(const Quaternion& actual, const Quaternion& expected, double tolerance = 1e-9) {
  EXPECT_NEAR(actual.w, expected.w, tolerance);
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

TEST(So3Jacobian, TakesTheFirstOrderFormUpToTheThresholdAndTheClosedFormAbove) {
  EXPECT_EQ(so3_jacobian(Eigen::Vector3d::Zero()), Eigen::Matrix3d::Identity());

  // 0.001² is exactly 1e-6: still the first-order form, whose diagonal is exactly 1.
  const Eigen::Vector3d at(0.001, 0.0, 0.0);
  EXPECT_EQ(so3_jacobian(at), Eigen::Matrix3d::Identity() + rotation::skew_symmetric(at) / 2.0);

  // This is the next double above 0.001, so its square is above 1e-6 and the closed form is taken.
  // For a turn about x, entry (1,1) is sinθ/θ ≈ 1 − θ²/6, just below 1, which tells the two
  // branches apart.
  const Eigen::Vector3d above(0.0010000000000000002, 0.0, 0.0);
  const double theta2 = above.squaredNorm();
  EXPECT_LT(so3_jacobian(above)(1, 1), 1.0);
  EXPECT_NEAR(so3_jacobian(above)(1, 1), 1.0 - theta2 / 6.0, kTolerance);

  // About z by a quarter turn: [[sinθ/θ, −(1−cosθ)/θ, 0], [(1−cosθ)/θ, sinθ/θ, 0], [0, 0, 1]].
  const double theta = std::numbers::pi / 2.0;
  // With θ = π/2, both sinθ/θ and (1−cosθ)/θ reduce to 2/π ≈ 0.6366.
  Eigen::Matrix3d expected;
  expected << 2.0 / std::numbers::pi, -2.0 / std::numbers::pi, 0.0, 2.0 / std::numbers::pi, 2.0 / std::numbers::pi,
      0.0, 0.0, 0.0, 1.0;
  EXPECT_TRUE(so3_jacobian(Eigen::Vector3d(0.0, 0.0, theta)).isApprox(expected, kTolerance));
}

// A default integrator reports a start_time of −1 and no received samples until reset is called.
TEST(GyrInt, StartsEmptyWithIdentityReadings) {
  const GyrInt integrator;
  EXPECT_EQ(integrator.get_rot(), Quaternion::identity());
  EXPECT_EQ(integrator.get_pose(), kIdentityPose);
  EXPECT_EQ(integrator.start_time(), -1.0);
  EXPECT_TRUE(integrator.received().empty());
}

// The base is at 10.0 with rate 1, the current sample at 10.5 with rate 3, and the start at 10.25.
// The weight is (10.25 − 10)/(10.5 − 10) = 0.5, so the start sample gets 1 + 0.5·2 = 2 on both the
// rate and the acceleration axis. It carries the start time split into whole seconds and
// nanoseconds, and no frame.
TEST(GyrInt, FirstIntegrationLaysDownTheInterpolatedStartSample) {
  GyrInt integrator;
  const ImuMessage base = imu_at(10.0, {1.0, 0.0, 0.0}, {0.0, 0.0, 1.0});
  const ImuMessage cur = imu_at(10.5, {3.0, 0.0, 0.0}, {0.0, 0.0, 3.0});
  integrator.reset(base, 10.25);
  integrator.integrate(cur, cur, 9.81);

  // One entry for the start and one per integrated sample, so a single integrate gives two in each
  // list.
  ASSERT_EQ(integrator.received().size(), 2u);
  ASSERT_EQ(integrator.rotations().size(), 2u);
  ASSERT_EQ(integrator.poses().size(), 2u);
  EXPECT_EQ(integrator.rotations()[0], Quaternion::identity());
  EXPECT_EQ(integrator.poses()[0], kIdentityPose);
  const ImuMessage& start = integrator.received()[0];
  EXPECT_EQ(start.stamp_sec, 10);
  EXPECT_EQ(start.stamp_nanosec, 250000000u);
  EXPECT_EQ(start.frame_id, "");
  EXPECT_NEAR(start.angular_velocity[0], 2.0, 1e-8);  // halfway between the two rates
  EXPECT_NEAR(start.linear_acceleration[2], 2.0, 1e-8);
  EXPECT_EQ(integrator.received()[1].frame_id, "imu");
}

// The base sample sits at base_time with rate 1, the current one at t = 2 with rate 3; the
// expected start rate lies on the line between them.
struct StartCase {
  const char* name;
  double base_time;
  double start;
  double expected_rate;  // base rate 1, current rate 3 (at t = 2)
};

class StartInterpolation : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartInterpolation, WeighsTheTwoNeighboursByDistance) {
  const StartCase c = GetParam();
  GyrInt integrator;
  const ImuMessage cur = imu_at(2.0, {3.0, 0.0, 0.0});
  ImuMessage base = imu_at(0.0, {1.0, 0.0, 0.0});
  // floor keeps the split right for negative times: −1.0 becomes −1 s and 0 ns.
  base.stamp_sec = static_cast<std::int32_t>(std::floor(c.base_time));
  base.stamp_nanosec = static_cast<std::uint32_t>(std::llround((c.base_time - std::floor(c.base_time)) * 1e9));
  integrator.reset(base, c.start);
  integrator.integrate(cur, cur, 9.81);
  EXPECT_NEAR(integrator.received()[0].angular_velocity[0], c.expected_rate, 1e-8);
}

// Starting at the base gives weight 0 (rate 1); starting at the current sample gives weight 1
// (rate 3).
INSTANTIATE_TEST_SUITE_P(
    GyrInt, StartInterpolation,
    ::testing::Values(StartCase{"start_at_the_base", 1.0, 1.0, 1.0}, StartCase{"start_at_the_current", 1.0, 2.0, 3.0},
                      // A negative base time counts as 0: halfway between 0 and 2.
                      StartCase{"negative_base_counts_as_zero", -1.0, 1.0, 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The base at start − dt and the first sample at start + dt both read c, so the interpolated start
// sample is c too. Every step then turns by exactly c·dt, and ten steps give −0.05 rad about z,
// inverted.
TEST(GyrInt, ConstantRateAccumulatesTheInverseRotation) {
  constexpr double c = 0.5, dt = 0.01, start = 5.0;
  constexpr int k = 10;
  GyrInt integrator;
  integrator.reset(imu_at(start - dt, {0.0, 0.0, c}), start);
  const ImuMessage first = imu_at(start + dt, {0.0, 0.0, c});
  for (int i = 1; i <= k; ++i) integrator.integrate(imu_at(start + i * dt, {0.0, 0.0, c}), first, 9.81);
  expect_quaternion_near(integrator.get_rot(), rotation::quaternion_exp(Eigen::Vector3d(0.0, 0.0, -c * k * dt)));
  EXPECT_EQ(integrator.rotations().size(), static_cast<std::size_t>(k + 1));
  EXPECT_EQ(integrator.poses().size(), static_cast<std::size_t>(k + 1));
}

// A NaN rate must throw rather than spread NaN into the rotation.
TEST(GyrInt, NonFiniteRateIsABrokenInvariant) {
  GyrInt integrator;
  integrator.reset(imu_at(0.9), 1.0);
  const ImuMessage bad = imu_at(1.1, {std::nan(""), 0.0, 0.0});
  EXPECT_THROW(integrator.integrate(bad, bad, 9.81), BrokenInvariant);
}

// Without a previous sample, the start sample's rate is zero rather than taken from the first
// sample.
TEST(ImuProcessGyro, WithoutAPreviousSampleTheFirstStepIntegratesHalfTheRate) {
  ImuProcess driver(9.81);
  const std::vector<ImuMessage> samples{imu_at(1.2, {0.0, 0.0, 1.0})};
  driver.integrate_gyr(samples, 1.0);
  const auto& start = driver.gyr_int().received()[0];
  EXPECT_NEAR(start.angular_velocity[2], 0.0, 1e-8);
  // Mid-point of 0 and 1 rad/s over 0.2 s, inverted.
  expect_quaternion_near(driver.gyr_int().get_rot(), rotation::quaternion_exp(Eigen::Vector3d(0.0, 0.0, -0.1)));

  // An empty list leaves the last span's rotation in place.
  const Quaternion before = driver.gyr_int().get_rot();
  driver.integrate_gyr({}, 7.0);
  EXPECT_EQ(driver.gyr_int().get_rot(), before);
}

// The transform, applied to a point, must equal: extrinsic, then the inverse span rotation,
// then the inverse extrinsic.
TEST(ImuProcessGyro, UndistortionTransformIsTheInverseSpanRotationInTheLidarFrame) {
  const std::vector<ImuMessage> samples{imu_at(1.05, {0.2, -0.1, 0.8}), imu_at(1.1, {0.3, 0.0, 0.9})};
  ImuProcess plain(9.81);
  // With no extrinsic, the transform's rotation (stored xyzw) is the conjugate of the canonical
  // span rotation and its translation is zero. The pose repeats it w-first, so it reads r[3]
  // before r[0..2].
  const UndistortionTransform without = plain.integrate_imu_for_undistortion(samples, std::nullopt, 1.0);
  const Quaternion q = rotation::canonical(plain.gyr_int().get_rot());
  expect_quaternion_near(Quaternion::from_xyzw(without.rigid.rotation), rotation::conjugate(q));
  EXPECT_EQ(without.rigid.translation, (std::array<double, 3>{0.0, 0.0, 0.0}));
  const auto& r = without.rigid.rotation;
  EXPECT_EQ(without.pose, (PoseValue{r[3], r[0], r[1], r[2], 0.0, 0.0, 0.0}));

  // An arbitrary extrinsic, rotated on all three axes and offset, so that no term of the
  // composition can cancel.
  RigidPose extrinsic;
  const Quaternion e = rotation::quaternion_exp(Eigen::Vector3d(0.3, -0.2, 1.1));
  extrinsic.rotation = e.to_xyzw();
  extrinsic.translation = {0.5, -0.25, 0.1};
  ImuProcess driver(9.81);
  const UndistortionTransform with = driver.integrate_imu_for_undistortion(samples, extrinsic, 1.0);

  const Eigen::Vector3d p(2.0, -1.0, 0.5);
  const Eigen::Vector3d te(0.5, -0.25, 0.1);
  const Eigen::Matrix3d re = rotation::rotation_matrix(e);
  // Only the action on one point is compared, so any rotation and translation that map p the same
  // way pass.
  const Eigen::Vector3d expected =
      re.transpose() * (rotation::rotation_matrix(q).transpose() * (re * p + te) - te);
  const Eigen::Vector3d actual =
      rotation::rotation_matrix(Quaternion::from_xyzw(with.rigid.rotation)) * p +
      Eigen::Vector3d(with.rigid.translation[0], with.rigid.translation[1], with.rigid.translation[2]);
  EXPECT_TRUE(actual.isApprox(expected, 1e-9)) << actual.transpose() << " vs " << expected.transpose();

  // A non-unit extrinsic rotation throws rather than being normalised.
  extrinsic.rotation = {0.0, 0.0, 0.0, 1.5};  // |w| > 1
  EXPECT_THROW(driver.integrate_imu_for_undistortion(samples, extrinsic, 1.0), BrokenInvariant);
}

// The fifth field is each point's time. Points with the same fractional part must land in the same
// place; a fraction of 0 takes the whole pose, and a fraction equal to the scan time takes none of
// it.
TEST(ImuProcessGyro, LivoxUndistortionMovesEachPointByItsShareOfTheTransform) {
  const ImuProcess driver(9.81);
  const Quaternion q = rotation::quaternion_exp(Eigen::Vector3d(0.0, 0.0, 0.4));
  const PoseValue pose{q.w, q.x, q.y, q.z, 1.0, 0.5, -0.25};
  const double scan_time = 0.5;
  const std::vector<PointXYZIT> points{
      {2.0f, 1.0f, 0.0f, 7.0f, 0.25f}, {2.0f, 1.0f, 0.0f, 8.0f, 2.25f},  // same fraction
      {2.0f, 1.0f, 0.0f, 9.0f, 3.0f},                                     // whole second: all of it
      {2.0f, 1.0f, 0.0f, 9.0f, 0.5f},                                     // fraction = scan time: none
  };
  const std::vector<UndistortedPoint> out = driver.undistort_cloud_livox(points, pose, scan_time);
  ASSERT_EQ(out.size(), points.size());
  EXPECT_EQ(out[0].x, out[1].x);
  EXPECT_EQ(out[0].y, out[1].y);
  EXPECT_EQ(out[0].intensity, 7.0f);
  EXPECT_EQ(out[1].intensity, 8.0f);

  // The whole pose applied inversely: Rᵀ(p − t).
  const Eigen::Vector3d whole =
      rotation::rotation_matrix(q).transpose() * (Eigen::Vector3d(2.0, 1.0, 0.0) - Eigen::Vector3d(1.0, 0.5, -0.25));
  EXPECT_NEAR(out[2].x, whole.x(), 1e-5);
  EXPECT_NEAR(out[2].y, whole.y(), 1e-5);
  EXPECT_NEAR(out[2].z, whole.z(), 1e-5);
  // The output drops the time field and keeps the intensity.
  EXPECT_EQ(out[3], (UndistortedPoint{2.0f, 1.0f, 0.0f, 9.0f}));

  // The identity pose must leave every point exactly where it was.
  const std::vector<UndistortedPoint> unmoved = driver.undistort_cloud_livox(points, kIdentityPose, scan_time);
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(unmoved[i], (UndistortedPoint{points[i].x, points[i].y, points[i].z, points[i].intensity}));
  }
}

}  // namespace
}  // namespace tovara::imu
