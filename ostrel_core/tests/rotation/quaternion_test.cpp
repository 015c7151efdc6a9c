/*
 * Checks the quaternion helpers against Eigen as an independent reference and against hand-worked
 * values: the Hamilton product, both rotation-matrix forms, the unit check and its message, sign
 * canonicalisation, and the exponential and logarithm maps. Random inputs come from fixed seeds,
 * so every run sees the same cases and a printed loop index can be replayed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include <Eigen/Geometry>

#include "ostrel_core/error.hpp"
#include "ostrel_core/rotation.hpp"

namespace ostrel_core::rotation {
namespace {

constexpr double kPi = std::numbers::pi;

// Four standard-normal draws divided by their length spread evenly over the unit 3-sphere, so
// every rotation is equally likely.
Quaternion random_unit(std::mt19937_64& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  Quaternion q{n(rng), n(rng), n(rng), n(rng)};
  const double len = norm(q);
  return {q.w / len, q.x / len, q.y / len, q.z / len};
}

Eigen::Vector3d random_rotation_vector(std::mt19937_64& rng, double max_angle) {
  std::normal_distribution<double> n(0.0, 1.0);
  std::uniform_real_distribution<double> angle(0.0, max_angle);
  const Eigen::Vector3d axis = Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized();
  return axis * angle(rng);
}

// An independent reference for the rotation of a unit quaternion.
Eigen::Matrix3d reference_matrix(const Quaternion& q) { return Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix(); }

// The matrix of p ⊗ q must equal R(p)·R(q), so the product applies q first; R(p) is also checked
// against Eigen's matrix for the same quaternion.
TEST(Quaternion, HamiltonProductComposesRotations) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    const Quaternion p = random_unit(rng);
    const Quaternion q = random_unit(rng);
    const Eigen::Matrix3d composed = rotation_matrix(p * q);
    EXPECT_TRUE(composed.isApprox(rotation_matrix(p) * rotation_matrix(q), 1e-12)) << i;
    EXPECT_TRUE(rotation_matrix(p).isApprox(reference_matrix(p), 1e-12)) << i;
  }
  // i ⊗ j = k in the Hamilton convention.
  EXPECT_EQ((Quaternion{0, 1, 0, 0} * Quaternion{0, 0, 1, 0}), (Quaternion{0, 0, 0, 1}));
}

// 0.6² + 0.8² = 1, so unit has norm one up to rounding, and on the unit sphere both matrix forms
// must agree.
TEST(Quaternion, RotationMatrixFormsDifferOnlyOffTheUnitSphere) {
  const Quaternion unit{std::cos(0.3), std::sin(0.3) * 0.6, 0.0, std::sin(0.3) * 0.8};
  EXPECT_TRUE(rotation_matrix(unit).isApprox(homogeneous_rotation_matrix(unit), 1e-15));

  // Scaled by 2: M(q) is |q|² = 4 times the rotation, R(q) is not a multiple of it.
  const Quaternion scaled{2 * unit.w, 2 * unit.x, 2 * unit.y, 2 * unit.z};
  EXPECT_TRUE(homogeneous_rotation_matrix(scaled).isApprox(4.0 * reference_matrix(unit), 1e-14));
  EXPECT_FALSE(rotation_matrix(scaled).isApprox(4.0 * reference_matrix(unit), 1e-3));
  EXPECT_FALSE(rotation_matrix(scaled).isApprox(reference_matrix(unit), 1e-3));
}

// The cases put the accepted deviation from norm one between 0.9e-6 and 1.1e-6; require_unit must
// throw BrokenInvariant exactly where is_unit is false.
TEST(Quaternion, UnitCheckBoundaryAndMessage) {
  struct Case {
    Quaternion q;
    bool unit;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {{1, 0, 0, 0}, true},
      {{1 + 0.9e-6, 0, 0, 0}, true},
      {{1 - 0.9e-6, 0, 0, 0}, true},
      {{1 + 1.1e-6, 0, 0, 0}, false},
      {{0, 0, 0, 0}, false},
      {{nan, 0, 0, 0}, false},
      {{1, nan, 0, 0}, false},
      {{std::numeric_limits<double>::infinity(), 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_unit(c.q), c.unit) << c.q.w << " " << c.q.x;
    if (c.unit) {
      EXPECT_NO_THROW(require_unit(c.q));
    } else {
      EXPECT_THROW(require_unit(c.q), BrokenInvariant);
    }
  }
  try {
    require_unit({2, 0, 0.5, 0});
    FAIL() << "expected a broken invariant";
  } catch (const BrokenInvariant& e) {
    // Components appear in w, x, y, z order, with 2.0 printed as 2.
    EXPECT_STREQ(e.what(), "Invalid parameters for [2, 0, 0.5, 0]");
  }
}

TEST(Quaternion, CanonicalSign) {
  EXPECT_EQ(canonical({-0.5, 0.5, -0.5, 0.5}), (Quaternion{0.5, -0.5, 0.5, -0.5}));
  EXPECT_EQ(canonical({0.5, 0.5, -0.5, 0.5}), (Quaternion{0.5, 0.5, -0.5, 0.5}));
  // w = −0 is not negative: the quaternion stays, sign bit included.
  const Quaternion minus_zero = canonical({-0.0, -1.0, 0.0, 0.0});
  EXPECT_TRUE(std::signbit(minus_zero.w));
  EXPECT_EQ(minus_zero.x, -1.0);
}

// Angles stay below 3, under π, so w = cos(θ/2) stays positive and the logarithm can return the
// original vector.
TEST(Quaternion, ExpAndLogRoundTripBelowAHalfTurn) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 500; ++i) {
    const Eigen::Vector3d v = random_rotation_vector(rng, 3.0);
    const Quaternion q = quaternion_exp(v);
    EXPECT_NEAR(norm(q), 1.0, 1e-15);
    EXPECT_GE(q.w, 0.0);
    EXPECT_TRUE(quaternion_log(q).isApprox(v, 1e-12)) << v.transpose();
    EXPECT_TRUE(rotation_matrix(q).isApprox(Eigen::AngleAxisd(v.norm(), v.normalized()).toRotationMatrix(), 1e-12));
  }
}

// θ² ≤ 1e-12 takes the series branch, w = 1 − θ²/8 + θ⁴/384 and vector part (1/2 − θ²/48 +
// θ⁴/3840)·v, pinned here exactly; nextafter gives the first double above 1e-6, which takes the
// trig branch, and the two results differ by under 1e-16.
TEST(Quaternion, ExpBranchesMeetAtTheSeriesThreshold) {
  const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, 2) / 3.0;  // exactly unit in binary? close enough
  const Eigen::Vector3d at = Eigen::Vector3d(1e-6, 0, 0);     // θ² = 1e-12 exactly: series branch
  const Eigen::Vector3d above = Eigen::Vector3d(std::nextafter(1e-6, 1.0), 0, 0);
  ASSERT_EQ(at.squaredNorm(), 1e-12);
  ASSERT_GT(above.squaredNorm(), 1e-12);
  const Quaternion series = quaternion_exp(at);
  const Quaternion trig = quaternion_exp(above);
  EXPECT_EQ(series.w, 1.0 - 1e-12 / 8.0 + 1e-24 / 384.0);
  EXPECT_EQ(series.x, (0.5 - 1e-12 / 48.0 + 1e-24 / 3840.0) * 1e-6);
  EXPECT_EQ(trig.w, std::cos(above.x() / 2.0));
  EXPECT_NEAR(series.w, trig.w, 1e-16);
  EXPECT_NEAR(series.x, trig.x, 1e-21);
  EXPECT_TRUE(is_unit(series) && is_unit(trig));
  // θ² = 1e-14 here, so the logarithm must also invert the series branch.
  EXPECT_TRUE(quaternion_log(quaternion_exp(axis * 1e-7)).isApprox(axis * 1e-7, 1e-12));
  EXPECT_EQ(quaternion_exp(Eigen::Vector3d::Zero()), Quaternion::identity());
}

// At w = 0 both axis signs describe the same half turn; the logarithm picks −π·u for +0 and −0
// alike.
TEST(Quaternion, LogAtTheHalfTurn) {
  const Eigen::Vector3d u(0.0, 0.6, 0.8);
  // w exactly 0: the negative sense.
  EXPECT_TRUE(quaternion_log({0.0, u.x(), u.y(), u.z()}).isApprox(-kPi * u, 1e-15));
  EXPECT_TRUE(quaternion_log({-0.0, u.x(), u.y(), u.z()}).isApprox(-kPi * u, 1e-15));
  // A tiny positive w: close to +π along u.
  const Eigen::Vector3d near_half = quaternion_log({1e-12, u.x(), u.y(), u.z()});
  EXPECT_NEAR(near_half.norm(), kPi, 1e-9);
  EXPECT_GT(near_half.dot(u), 0.0);
  // (−1, 0, 0, 0) is the identity after the sign change.
  const Eigen::Vector3d zero = quaternion_log({-1.0, 0.0, 0.0, 0.0});
  EXPECT_EQ(zero, Eigen::Vector3d::Zero());
  // A negative real part is brought to w ≥ 0 first.
  const Eigen::Vector3d v(0.1, -0.2, 0.3);
  const Quaternion q = quaternion_exp(v);
  EXPECT_TRUE(quaternion_log({-q.w, -q.x, -q.y, -q.z}).isApprox(v, 1e-14));
}

TEST(Quaternion, SkewSymmetricIsTheCrossProduct) {
  const Eigen::Vector3d a(1.5, -2.0, 0.25);
  const Eigen::Vector3d b(-0.5, 3.0, 7.0);
  EXPECT_TRUE((skew_symmetric(a) * b).isApprox(a.cross(b), 1e-15));
  // isZero(0.0) demands exact antisymmetry, not approximate.
  EXPECT_TRUE((skew_symmetric(a) + skew_symmetric(a).transpose()).isZero(0.0));
}

}  // namespace
}  // namespace ostrel_core::rotation
