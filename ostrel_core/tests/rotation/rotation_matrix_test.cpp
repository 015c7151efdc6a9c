#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "ostrel_core/rotation_matrix.hpp"

namespace ostrel_core::rotation {
namespace {

Eigen::Matrix3d random_rotation(std::mt19937_64& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  return Eigen::Quaterniond(n(rng), n(rng), n(rng), n(rng)).normalized().toRotationMatrix();
}

// Same rotation, either sign.
bool same_rotation(const Quaternion& a, const Quaternion& b, double tolerance) {
  const Eigen::Vector4d va(a.w, a.x, a.y, a.z);
  const Eigen::Vector4d vb(b.w, b.x, b.y, b.z);
  return (va - vb).norm() < tolerance || (va + vb).norm() < tolerance;
}

TEST(NearestRotation, ExactRotationsComeBackUnchanged) {
  std::mt19937_64 rng(3);
  std::vector<Eigen::Matrix3d> rotations = {
      Eigen::Matrix3d::Identity(),
      Eigen::Vector3d(-1, -1, 1).asDiagonal(),
      Eigen::Vector3d(1, -1, -1).asDiagonal(),
      Eigen::Vector3d(-1, 1, -1).asDiagonal(),
      Eigen::AngleAxisd(M_PI, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix(),
  };
  for (int i = 0; i < 20; ++i) rotations.push_back(random_rotation(rng));
  for (const auto& r : rotations) EXPECT_EQ(nearest_rotation(r), r) << r;
}

TEST(NearestRotation, PerturbedMatricesGiveTheirRotationalFactor) {
  // m = R·S with S symmetric positive definite has the polar factor R, the nearest rotation.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> stretch(0.8, 1.25);
  for (int i = 0; i < 100; ++i) {
    const Eigen::Matrix3d r = random_rotation(rng);
    const Eigen::Matrix3d frame = random_rotation(rng);
    const Eigen::Matrix3d s =
        frame * Eigen::Vector3d(stretch(rng), stretch(rng), stretch(rng)).asDiagonal() * frame.transpose();
    const Eigen::Matrix3d nearest = nearest_rotation(r * s);
    EXPECT_TRUE(nearest.isApprox(r, 1e-10)) << i;
    EXPECT_TRUE(is_rotation_matrix(nearest, 1e-12));
  }
}

TEST(NearestRotation, SymmetricMatricesNearAHalfTurnDoNotStickAtTheIdentity) {
  // A symmetric matrix makes Σ eᵢ × mᵢ vanish, so a projection started at the identity stops
  // there at once.
  const Eigen::Matrix3d half_turn = Eigen::Vector3d(-1, -1, 1).asDiagonal();
  EXPECT_TRUE(nearest_rotation(0.99 * half_turn).isApprox(half_turn, 1e-12));
  const Eigen::Matrix3d about_x = Eigen::Vector3d(1, -1, -1).asDiagonal();
  EXPECT_TRUE(nearest_rotation(1.01 * about_x).isApprox(about_x, 1e-12));
  // R(q) of a slightly long quaternion for a yaw of exactly 180°.
  const Quaternion long_yaw{0.0, 0.0, 0.0, 1.0 + 1e-7};
  EXPECT_TRUE(nearest_rotation(rotation_matrix(long_yaw)).isApprox(half_turn, 1e-12));
}

TEST(NearestRotation, SlightlyNonUnitQuaternionsReorthonormalise) {
  std::mt19937_64 rng(9);
  std::normal_distribution<double> n(0.0, 1.0);
  for (int i = 0; i < 100; ++i) {
    Quaternion q{n(rng), n(rng), n(rng), n(rng)};
    const double scale = (1.0 + 5e-7) / norm(q);
    q = {q.w * scale, q.x * scale, q.y * scale, q.z * scale};
    const Quaternion fixed = reorthonormalized(q);
    EXPECT_NEAR(norm(fixed), 1.0, 1e-14);
    // R(q) of a long quaternion is (1 − |q|²)·I + |q|²·R(q/|q|): its rotational factor turns by
    // an angle of the order of the norm error, not more.
    const Quaternion unit{q.w / norm(q), q.x / norm(q), q.y / norm(q), q.z / norm(q)};
    EXPECT_TRUE(same_rotation(fixed, unit, 3e-6)) << i;
    EXPECT_TRUE(is_rotation_matrix(rotation_matrix(fixed), 1e-14));
  }
}

TEST(NearestRotation, NonFiniteInputGivesNaN) {
  Eigen::Matrix3d m = Eigen::Matrix3d::Identity();
  m(1, 2) = std::nan("");
  EXPECT_TRUE(nearest_rotation(m).array().isNaN().all());
  m(1, 2) = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(nearest_rotation(m).array().isNaN().all());
}

TEST(IsRotationMatrix, Tolerances) {
  EXPECT_TRUE(is_rotation_matrix(Eigen::Matrix3d::Identity(), 1e-6));
  EXPECT_FALSE(is_rotation_matrix(Eigen::Vector3d(1, 1, -1).asDiagonal(), 1e-6));  // a reflection
  EXPECT_FALSE(is_rotation_matrix(Eigen::Matrix3d::Identity() * (1 + 1e-6), 1e-6));
  EXPECT_TRUE(is_rotation_matrix(Eigen::Matrix3d::Identity() * (1 + 1e-7), 1e-6));
  EXPECT_FALSE(is_rotation_matrix(Eigen::Matrix3d::Constant(std::nan("")), 1e-6));
}

TEST(TraceMethods, BothInvertTheRotationMatrix) {
  std::mt19937_64 rng(13);
  std::vector<Eigen::Matrix3d> rotations = {
      Eigen::Matrix3d::Identity(),
      Eigen::Vector3d(-1, -1, 1).asDiagonal(),
      Eigen::Vector3d(1, -1, -1).asDiagonal(),
      Eigen::Vector3d(-1, 1, -1).asDiagonal(),
  };
  for (int i = 0; i < 200; ++i) rotations.push_back(random_rotation(rng));
  for (const auto& r : rotations) {
    for (const Quaternion q : {quaternion_from_rotation(r), quaternion_from_rotation_first_axis_on_ties(r)}) {
      EXPECT_NEAR(norm(q), 1.0, 1e-14);
      EXPECT_TRUE(rotation_matrix(q).isApprox(r, 1e-13)) << r;
    }
  }
}

TEST(TraceMethods, PositiveTraceKeepsTheSignOfTheMatrix) {
  // The trace method decides the sign: w > 0 whenever the trace is positive.
  const Quaternion q = quaternion_from_rotation(rotation_matrix({-0.9, 0.1, -0.3, 0.2}));
  EXPECT_GT(q.w, 0.0);
}

TEST(TraceMethods, TiesBetweenDiagonalEntriesBreakDifferently) {
  // A half-turn about (1, −1, 0)/√2: m00 = m11 = 0 > m22 = −1, trace −1. The standard method
  // gives the tie to y (the later axis), the alignment method to x (the earlier axis), so the
  // two return the two signs of the same rotation.
  Eigen::Matrix3d m;
  m << 0, -1, 0, -1, 0, 0, 0, 0, -1;
  const Quaternion later = quaternion_from_rotation(m);
  const Quaternion earlier = quaternion_from_rotation_first_axis_on_ties(m);
  const double h = std::sqrt(0.5);
  EXPECT_NEAR(later.w, 0.0, 1e-16);
  EXPECT_NEAR(later.x, -h, 1e-15);
  EXPECT_NEAR(later.y, h, 1e-15);
  EXPECT_NEAR(earlier.x, h, 1e-15);
  EXPECT_NEAR(earlier.y, -h, 1e-15);
  EXPECT_NEAR(later.z, 0.0, 1e-16);
  EXPECT_NEAR(earlier.z, 0.0, 1e-16);
}

TEST(TraceMethods, PositiveTraceArithmeticFollowsEachForm) {
  const Eigen::Matrix3d m = Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.2, -0.4, 0.9).normalized()).toRotationMatrix();
  const double t = m(0, 0) + m(1, 1) + m(2, 2);
  const double s2 = 2.0 * std::sqrt(t + 1.0);
  const Quaternion standard = quaternion_from_rotation(m);
  EXPECT_EQ(standard.w, s2 / 4.0);
  EXPECT_EQ(standard.x, (m(2, 1) - m(1, 2)) / s2);
  const double s1 = std::sqrt(t + 1.0);
  const Quaternion alignment = quaternion_from_rotation_first_axis_on_ties(m);
  EXPECT_EQ(alignment.w, s1 / 2.0);
  EXPECT_EQ(alignment.z, (m(1, 0) - m(0, 1)) * 0.5 / s1);
}

}  // namespace
}  // namespace ostrel_core::rotation
