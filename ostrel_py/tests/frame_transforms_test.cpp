#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "frame_transforms.hpp"

namespace ostrel_py {
namespace {

constexpr double kHalf = std::numbers::sqrt2 / 2.0;

ostrel_core::RigidPose pose(std::array<double, 4> xyzw, std::array<double, 3> t) { return {xyzw, t}; }

void expect_near(const std::array<double, 3>& actual, const std::array<double, 3>& expected) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-12) << "component " << i;
}

TEST(ToBaseFrame, IdentityBaseLinkPassesThePoseAndVelocitiesThrough) {
  const ostrel_core::RigidPose lidar = pose({0.1, -0.2, 0.3, std::sqrt(1.0 - 0.14)}, {4.0, 5.0, 6.0});
  const BaseFrameMotion m =
      to_base_frame(lidar, ostrel_core::RigidPose{}, Quaternion::identity(), {1.0, 2.0, 3.0}, {0.5, 0.6, 0.7});
  expect_near(m.position, {4.0, 5.0, 6.0});
  EXPECT_EQ(m.orientation_wxyz, (std::array<double, 4>{lidar.rotation[3], 0.1, -0.2, 0.3}));
  // v is turned by q_r⁻¹ only: the body-frame velocity. For the identity pose it passes.
  const BaseFrameMotion at_identity =
      to_base_frame(ostrel_core::RigidPose{}, ostrel_core::RigidPose{}, Quaternion::identity(), {1.0, 2.0, 3.0},
                    {0.5, 0.6, 0.7});
  expect_near(at_identity.linear_velocity, {1.0, 2.0, 3.0});
  expect_near(m.angular_velocity, {0.5, 0.6, 0.7});
}

TEST(ToBaseFrame, QuarterTurnBaseLinkAboutZWithOffset) {
  const ostrel_core::RigidPose base_to_lidar = pose({0.0, 0.0, kHalf, kHalf}, {1.0, 0.0, 0.0});
  const BaseFrameMotion m = to_base_frame(ostrel_core::RigidPose{}, base_to_lidar, Quaternion::identity(),
                                          {1.0, 0.0, 0.0}, {1.0, 0.0, 0.0});
  expect_near(m.position, {0.0, 1.0, 0.0});
  EXPECT_NEAR(m.orientation_wxyz[0], kHalf, 1e-15);
  EXPECT_NEAR(m.orientation_wxyz[1], 0.0, 1e-15);
  EXPECT_NEAR(m.orientation_wxyz[2], 0.0, 1e-15);
  EXPECT_NEAR(m.orientation_wxyz[3], -kHalf, 1e-15);
  expect_near(m.linear_velocity, {0.0, 1.0, 0.0});
  // Both velocities are turned into the base frame alike: a rate turned by the inverse of the
  // base-link rotation would come out pointing the other way.
  expect_near(m.angular_velocity, {0.0, 1.0, 0.0});
}

TEST(ToBaseFrame, LidarToImuRotationTurnsOnlyTheAngularVelocity) {
  const Quaternion q_t{kHalf, kHalf, 0.0, 0.0};  // +90° about x
  const BaseFrameMotion m =
      to_base_frame(ostrel_core::RigidPose{}, ostrel_core::RigidPose{}, q_t, {0.0, 1.0, 0.0}, {0.0, 1.0, 0.0});
  expect_near(m.angular_velocity, {0.0, 0.0, -1.0});
  expect_near(m.linear_velocity, {0.0, 1.0, 0.0});
}

TEST(ToBaseFrame, RotatedLidarPoseComposesWithTheBaseLinkInverse) {
  // Lidar turned +90° about z at (2, 0, 0); base-link translation (1, 0, 0), no rotation:
  // the base origin sits 1 m behind the lidar along the lidar's x, i.e. at (2, −1, 0).
  const BaseFrameMotion m = to_base_frame(pose({0.0, 0.0, kHalf, kHalf}, {2.0, 0.0, 0.0}),
                                          pose({0.0, 0.0, 0.0, 1.0}, {1.0, 0.0, 0.0}), Quaternion::identity(),
                                          {0.0, 1.0, 0.0}, {0.0, 0.0, 0.0});
  expect_near(m.position, {2.0, -1.0, 0.0});
  // World velocity along +y is the lidar's forward axis.
  expect_near(m.linear_velocity, {1.0, 0.0, 0.0});
}

TEST(LidarToImuQuaternion, KeepsTheHalfTurnOfTheDefaultExtrinsic) {
  ostrel_core::LioConfig config;
  config.estimator.lidar_to_imu_rotation = Eigen::Vector3d(-1.0, -1.0, 1.0).asDiagonal();
  const Quaternion q = lidar_to_imu_quaternion(config);
  // ±(0, 0, 1, 0) as x, y, z, w: a half-turn about z, not the identity.
  EXPECT_NEAR(std::abs(q.z), 1.0, 1e-15);
  EXPECT_NEAR(q.w, 0.0, 1e-15);
}

TEST(ComposePose, MountOffsetIsTurnedByTheBodyRotation) {
  // Body turned +90° about z at (1, 1, 0); mount 1 m along the body's x, turned +90° about z.
  const ostrel_core::RigidPose p =
      compose_pose({0.0, 0.0, kHalf, kHalf}, {1.0, 1.0, 0.0}, {0.0, 0.0, kHalf, kHalf}, {1.0, 0.0, 0.0});
  expect_near(p.translation, {1.0, 2.0, 0.0});
  EXPECT_NEAR(p.rotation[2], 1.0, 1e-15);  // a half-turn about z
  EXPECT_NEAR(p.rotation[3], 0.0, 1e-15);
}

}  // namespace
}  // namespace ostrel_py
