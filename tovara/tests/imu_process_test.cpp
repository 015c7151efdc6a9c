/*
 * Tests cover ImuProcess::process against a scripted deskew callback, checking what reaches the
 * callback and what the driver remembers afterwards. They also cover preintegrate_imu_span's dead
 * reckoning from the span start, at t0 = 1.0, across orientation sources and edge cases, and the
 * Madgwick wrapper's conversion of rates to degrees per second and of acceleration to units of
 * gravity.
 */
#include "tovara/imu/imu_process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "front_end_support.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/rotation.hpp"
#include "tovara/imu/imu_madgwick.hpp"
#include "tovara/imu/span_preintegration.hpp"

namespace tovara::imu {
namespace {

using namespace ostrel_core;
using tovara::testing::imu_at;
using tovara::testing::ScriptedDeskew;

constexpr double kG = 9.81;

// Two points, one odometry sample, span start 9.95, header 10.0 and last point time 0.05. With
// full set, the points are also copied into the full-resolution list.
DeskewScan scan_with(std::vector<ImuMessage> imu, bool full) {
  DeskewScan scan;
  scan.points = {{1.0f, 0.0f, 0.0f, 1.0f, 0.0f}, {2.0f, 0.0f, 0.0f, 1.0f, 0.05f}};
  if (full) scan.full_resolution_points = scan.points;
  scan.imu = std::move(imu);
  scan.odometry = {tovara::testing::odom_at(10.02)};
  scan.span_start = 9.95;
  scan.header_stamp = 10.0;
  scan.last_point_time = 0.05;
  return scan;
}

// The callback must receive the scan's span start, header stamp and last point time. The driver
// keeps the last point time and the last IMU sample of the scan, with its frame, until reset.
TEST(ImuProcess, ProcessDeskewsThroughTheCallableAndRemembersTheScansEnd) {
  ScriptedDeskew deskew;
  ImuProcess driver(kG);
  ImuMessage last = imu_at(10.04, {0.1, 0.2, 0.3});
  last.frame_id = "imu_link";

  const DeskewedPoints out = driver.process(scan_with({imu_at(10.0), last}, false), deskew.callback());
  EXPECT_EQ(out.points[1].x, 2.0f + ScriptedDeskew::kShift);
  EXPECT_FALSE(out.full_resolution_points.has_value());
  // Without a full-resolution list, the callback is told no full point count.
  const auto calls = deskew.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].span_start, 9.95);
  EXPECT_EQ(calls[0].scan_start, 10.0);
  EXPECT_EQ(calls[0].last_point_time, 0.05);
  EXPECT_EQ(calls[0].odometry.size(), 1u);
  EXPECT_FALSE(calls[0].full_point_count.has_value());

  EXPECT_EQ(driver.last_point_time(), 0.05);
  ASSERT_TRUE(driver.last_imu().has_value());
  EXPECT_EQ(driver.last_imu()->frame_id, "imu_link");
  EXPECT_EQ(driver.last_imu()->angular_velocity, last.angular_velocity);

  // With a full-resolution list, both lists come back shifted by the script.
  const DeskewedPoints both = driver.process(scan_with({imu_at(10.1)}, true), deskew.callback());
  ASSERT_TRUE(both.full_resolution_points.has_value());
  EXPECT_EQ((*both.full_resolution_points)[0].x, 1.0f + ScriptedDeskew::kShift);
  ASSERT_NE(driver.timing().find("deskew"), nullptr);
  EXPECT_EQ(driver.timing().find("deskew")->count, 2u);

  // reset clears the remembered scan end and sample but keeps the timing counts and gravity.
  driver.reset();
  EXPECT_FALSE(driver.last_point_time().has_value());
  EXPECT_FALSE(driver.last_imu().has_value());
  EXPECT_EQ(driver.timing().find("deskew")->count, 2u);
  EXPECT_EQ(driver.gravity(), kG);
}

// Zero rates, with the orientation stored in w-first order.
ImuMessage oriented(double t, const rotation::Quaternion& q, std::array<double, 3> acc) {
  ImuMessage m = imu_at(t, {0.0, 0.0, 0.0}, acc);
  m.orientation = q.to_wxyz();
  return m;
}

struct PreintegrationCase {
  const char* name;
  std::vector<ImuMessage> samples;
  bool use_orientation;
  std::array<double, 3> expected;
};

class Preintegration : public ::testing::TestWithParam<PreintegrationCase> {};

TEST_P(Preintegration, DeadReckonsFromTheSpanStart) {
  const PreintegrationCase& c = GetParam();
  // In every case the rotation stays the identity (xyzw) and only the translation moves.
  const RigidPose pose = preintegrate_imu_span(c.samples, c.use_orientation, 1.0, kG);
  EXPECT_EQ(pose.rotation, (std::array<double, 4>{0.0, 0.0, 0.0, 1.0}));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(pose.translation[i], c.expected[i], 1e-12) << i;
}

const rotation::Quaternion kIdentity = rotation::Quaternion::identity();
// A quarter turn about x: at rest the accelerometer then reads +g along y.
const rotation::Quaternion kQuarterX = rotation::quaternion_exp(Eigen::Vector3d(std::numbers::pi / 2.0, 0.0, 0.0));

// At rest, the accelerometer's +g on z cancels gravity and leaves nothing. Zero rates without
// orientation match the identity orientation. {2,0,0,0} normalises to the identity. The sample at
// 0.5 lies before t0 and is skipped, so only 0.5·1·0.1² = 0.005 remains.
INSTANTIATE_TEST_SUITE_P(
    SpanPreintegration, Preintegration,
    ::testing::Values(
        PreintegrationCase{"at_rest", {oriented(1.1, kIdentity, {0, 0, kG}), oriented(1.2, kIdentity, {0, 0, kG})},
                           true, {0, 0, 0}},
        // Each Δ counts from t0: 0.005 after the first sample, then 0.005 + (0.1 + 0.1) · 0.2.
        PreintegrationCase{"steps_measured_from_t0",
                           {oriented(1.1, kIdentity, {1, 0, kG}), oriented(1.2, kIdentity, {1, 0, kG})},
                           true,
                           {0.045, 0, 0}},
        PreintegrationCase{"rate_rotation_without_rates",
                           {imu_at(1.1, {0, 0, 0}, {1, 0, kG}), imu_at(1.2, {0, 0, 0}, {1, 0, kG})},
                           false,
                           {0.045, 0, 0}},
        PreintegrationCase{"orientation_is_normalised",
                           {oriented(1.1, {2.0, 0.0, 0.0, 0.0}, {1, 0, kG}), oriented(1.2, kIdentity, {1, 0, kG})},
                           true,
                           {0.045, 0, 0}},
        // Tilted and at rest: the specific force is gravity seen in the tilted frame.
        PreintegrationCase{"tilted_at_rest",
                           {oriented(1.1, kQuarterX,
                                     {0.0, kG * std::sin(std::numbers::pi / 2.0), kG * std::cos(std::numbers::pi / 2.0)})},
                           true,
                           {0, 0, 0}},
        PreintegrationCase{"samples_before_t0_are_skipped",
                           {oriented(0.5, kIdentity, {100, 0, kG}), oriented(1.1, kIdentity, {1, 0, kG})},
                           true,
                           {0.005, 0, 0}},
        PreintegrationCase{"nothing_to_integrate", {}, true, {0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// An all-zero orientation (how many sources say "unknown") or a non-finite one cannot be
// normalised; it fails like a non-finite rate instead of yielding a NaN translation.
TEST(SpanPreintegrationFailure, AnOrientationWithoutDirectionIsABrokenInvariant) {
  // An all-zero w, a NaN w and an infinite w, each placed in the second sample.
  for (const rotation::Quaternion& q :
       {rotation::Quaternion{0.0, 0.0, 0.0, 0.0}, rotation::Quaternion{std::nan(""), 0.0, 0.0, 0.0},
        rotation::Quaternion{INFINITY, 0.0, 0.0, 0.0}}) {
    const std::vector<ImuMessage> samples{oriented(1.1, kIdentity, {0, 0, kG}), oriented(1.2, q, {0, 0, kG})};
    EXPECT_THROW(preintegrate_imu_span(samples, true, 1.0, kG), BrokenInvariant) << q.w;
  }
}

TEST(ImuMadgwick, FeedsTheFilterInDegreesPerSecondAndUnitsOfGravity) {
  ImuMadgwick wrapper{kG, ahrs::FusionAhrs{}};
  // Acceleration reaches the filter divided by g, so 9.81 on z arrives as 1.0.
  ASSERT_TRUE(wrapper.update_no_magnetometer_ros({0.0, 0.0, 0.0}, {0.0, 0.0, kG}, 0.01f));
  EXPECT_EQ(wrapper.ahrs.state().accelerometer, (ahrs::FusionVector{0.0f, 0.0f, 1.0f}));
  const auto a = wrapper.get_linear_acceleration();
  const auto a_ros = wrapper.get_linear_acceleration_ros();
  // The linear acceleration in ROS units is the filter's value times g.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a_ros[i], kG * a[i]);
  EXPECT_NEAR(a[2], 0.0, 1e-3);  // at rest, level: nothing but gravity (fast inverse square root)

  // One radian per second is 57.29577951308232 degrees per second to the filter.
  ImuMadgwick turning{kG, ahrs::FusionAhrs{}};
  // The reference filter gets the converted values directly, and its quaternion must match exactly
  // and differ from the default.
  ASSERT_TRUE(turning.update_no_magnetometer_ros({1.0, 0.0, 0.0}, {0.0, 0.0, 2.0 * kG}, 0.1f));
  ahrs::FusionAhrs reference;
  ASSERT_TRUE(reference.update_no_mag({57.29577951308232f, 0.0f, 0.0f}, {0.0f, 0.0f, 2.0f}, 0.1f));
  const ahrs::FusionQuaternion q = turning.ahrs.quaternion();
  EXPECT_EQ(q, reference.quaternion());
  EXPECT_NE(q, ahrs::FusionQuaternion{});

  // A NaN rate is refused with false and leaves the filter's orientation as it was.
  EXPECT_FALSE(turning.update_no_magnetometer_ros({std::nan(""), 0.0, 0.0}, {0.0, 0.0, kG}, 0.1f));
  EXPECT_EQ(turning.ahrs.quaternion(), q);
}

}  // namespace
}  // namespace tovara::imu
