/*
 * Exercises the filter state's manifold operations and pose accessors. box_plus and box_minus must
 * undo each other on random states, apply rotation increments on the right and return quaternions
 * with w ≥ 0. Non-finite increments and rotations whose norm has drifted must raise
 * BrokenInvariant. Further cases cover pose, set_pose and the state's default values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ostrel_core/error.hpp"
#include "ostrel_reg/iekf/state.hpp"
#include "test_support.hpp"

namespace ostrel_reg::iekf {
namespace {

using namespace ostrel_reg::testing;

// Quaternions are compared up to sign because box_plus flips them to w ≥ 0. isApprox is relative,
// so the biases, which may be near zero, are checked with an absolute norm instead.
bool states_equal_up_to_sign(const StateIKFom& a, const StateIKFom& b, double tolerance) {
  return same_rotation(a.rot, b.rot, tolerance) && same_rotation(a.lidar_imu_rot, b.lidar_imu_rot, tolerance) &&
         a.pos.isApprox(b.pos, tolerance) && a.lidar_imu_trans.isApprox(b.lidar_imu_trans, tolerance) &&
         a.vel.isApprox(b.vel, tolerance) && (a.gyro_bias - b.gyro_bias).norm() <= tolerance &&
         (a.acc_bias - b.acc_bias).norm() <= tolerance && a.gravity.isApprox(b.gravity, tolerance);
}

TEST(Manifold, BoxPlusAndBoxMinusInvertEachOther) {
  std::mt19937_64 rng(21);
  for (int i = 0; i < 300; ++i) {
    const StateIKFom x = random_state(rng);
    const StateIKFom other = random_state(rng);
    const Vector24 d = random_increment(rng, 3.0);

    const StateIKFom y = box_plus(x, d);
    // Both rotations come back with w ≥ 0, whatever the signs in x and d.
    EXPECT_GE(y.rot.w, 0.0);
    EXPECT_GE(y.lidar_imu_rot.w, 0.0);
    EXPECT_TRUE(box_minus(y, x).isApprox(d, 1e-10)) << i;

    // The other direction: b ⊞ (a ⊟ b) reaches a, up to the quaternion sign.
    EXPECT_TRUE(states_equal_up_to_sign(box_plus(x, box_minus(other, x)), other, 1e-10)) << i;
    EXPECT_TRUE(box_minus(x, x).isZero(1e-15));
  }
}

TEST(Manifold, RotationIncrementsApplyOnTheRight) {
  const StateIKFom x = [] {
    StateIKFom s;
    s.rot = from_eigen(Eigen::Quaterniond(Eigen::AngleAxisd(0.8, Eigen::Vector3d::UnitX())));
    return s;
  }();
  Vector24 d = Vector24::Zero();
  d.segment<3>(error_index::kRot) = Eigen::Vector3d(0, 0, 0.5);
  // R_x(0.8)·R_z(0.5): the increment's rotation is composed after the state's, in the body frame.
  const Eigen::Matrix3d expected =
      Eigen::AngleAxisd(0.8, Eigen::Vector3d::UnitX()).toRotationMatrix() * Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  EXPECT_TRUE(rotation_of(box_plus(x, d).rot).isApprox(expected, 1e-14));
}

TEST(Manifold, ZeroIncrementOnlyCanonicalisesTheSign) {
  StateIKFom x;
  x.rot = {-0.5, 0.5, 0.5, 0.5};
  x.lidar_imu_rot = {0.5, -0.5, 0.5, -0.5};
  x.pos = {1, 2, 3};
  const StateIKFom y = box_plus(x, Vector24::Zero());
  // w = −0.5 < 0, so all four components are negated. lidar_imu_rot already has w = 0.5 and is
  // kept as it is.
  EXPECT_EQ(y.rot, (Quaternion{0.5, -0.5, -0.5, -0.5}));
  EXPECT_EQ(y.lidar_imu_rot, x.lidar_imu_rot);
  EXPECT_EQ(y.pos, x.pos);
  EXPECT_EQ(y.gravity, Eigen::Vector3d(0, 0, -9.81));
}

TEST(Manifold, NonFiniteRotationIncrementsAreBrokenInvariants) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // One component from each rotation block: the first of rot and the third of lidar_imu_rot.
  for (const int row : {error_index::kRot, error_index::kLidarImuRot + 2}) {
    for (const double bad : {nan, inf}) {
      Vector24 d = Vector24::Zero();
      d[row] = bad;
      try {
        (void)box_plus(StateIKFom{}, d);
        FAIL() << "row " << row;
      } catch (const ostrel_core::BrokenInvariant& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Invalid parameters for [")) << e.what();
      }
    }
  }
}

TEST(Manifold, DriftedRotationFailsTheProductCheck) {
  StateIKFom x;
  // Off unit norm by 1e-5. box_plus and box_minus both reject it, even with a nonzero increment.
  x.rot = {1.00001, 0, 0, 0};
  Vector24 d = Vector24::Zero();
  d[error_index::kRot] = 0.1;
  EXPECT_THROW((void)box_plus(x, d), ostrel_core::BrokenInvariant);
  EXPECT_THROW((void)box_minus(StateIKFom{}, x), ostrel_core::BrokenInvariant);
}

TEST(StatePose, PoseAndSetPose) {
  StateIKFom s;
  s.rot = {-0.6, 0.0, 0.8, 0.0};
  s.pos = {1, -2, 3};
  const StatePose p = s.pose();
  EXPECT_EQ(p.rotation, (Quaternion{0.6, -0.0, -0.8, -0.0}));
  EXPECT_EQ(p.translation, s.pos);

  StateIKFom t;
  t.set_pose({{-0.6, 0.0, 0.8, 0.0}, {4, 5, 6}});
  EXPECT_EQ(t.rot, (Quaternion{0.6, -0.0, -0.8, -0.0}));
  EXPECT_EQ(t.pos, Eigen::Vector3d(4, 5, 6));

  // A failing pose: the translation is already written.
  EXPECT_THROW(t.set_pose({{2, 0, 0, 0}, {7, 8, 9}}), ostrel_core::BrokenInvariant);
  // set_pose writes the translation before the rotation check throws, so the position changes
  // anyway.
  EXPECT_EQ(t.pos, Eigen::Vector3d(7, 8, 9));

  s.rot = {0.5, 0, 0, 0};
  try {
    (void)s.pose();
    FAIL();
  } catch (const ostrel_core::BrokenInvariant& e) {
    // The message lists the quaternion as w, x, y, z, followed by the position.
    EXPECT_STREQ(e.what(), "Invalid parameters for [0.5, 0, 0, 0, 1, -2, 3]");
  }
}

TEST(StateIKFom, Defaults) {
  const StateIKFom d;
  EXPECT_EQ(d.gravity, Eigen::Vector3d(0, 0, -9.81));
  EXPECT_EQ(d.rot, Quaternion::identity());
  EXPECT_EQ(d.lidar_imu_rot, Quaternion::identity());
  // The constructor takes a magnitude and stores it as −magnitude along z.
  EXPECT_EQ(StateIKFom(9.80665).gravity, Eigen::Vector3d(0, 0, -9.80665));
}

}  // namespace
}  // namespace ostrel_reg::iekf
