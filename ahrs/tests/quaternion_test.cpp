/*
 * Checks FusionQuaternion's Euler conversion, in degrees, against known orientations and
 * unnormalised inputs. Also checks its product against the Hamilton rule for two basis
 * quaternions.
 */
#include "ahrs/quaternion.hpp"

#include <gtest/gtest.h>

namespace ahrs {
namespace {

// One orientation as w, x, y, z, with its expected roll, pitch and yaw in degrees.
struct EulerCase {
  FusionQuaternion q;
  FusionEuler expected;
};

TEST(FusionQuaternionEuler, KnownOrientations) {
  const EulerCase cases[] = {
      {{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
      {{0.5f, 0.5f, 0.5f, 0.5f}, {90.0f, 0.0f, 90.0f}},
      {{0.70710678f, 0.0f, 0.0f, -0.70710678f}, {0.0f, 0.0f, -90.0f}},
  };
  for (const EulerCase& c : cases) {
    const FusionEuler e = c.q.euler();
    EXPECT_NEAR(e.roll, c.expected.roll, 1e-4f) << c.q.w << " " << c.q.x << " " << c.q.y << " " << c.q.z;
    // Pitch must come out exactly, while roll and yaw allow 1e-4 degrees of rounding.
    EXPECT_EQ(e.pitch, c.expected.pitch) << c.q.w << " " << c.q.x << " " << c.q.y << " " << c.q.z;
    EXPECT_NEAR(e.yaw, c.expected.yaw, 1e-4f) << c.q.w << " " << c.q.x << " " << c.q.y << " " << c.q.z;
  }
}

TEST(FusionQuaternionEuler, PitchSaturatesForUnnormalisedQuaternions) {
  // sin(pitch) = ±2 is clamped, never fed to asin.
  EXPECT_EQ((FusionQuaternion{1.0f, 0.0f, 1.0f, 0.0f}).euler().pitch, 90.0f);
  EXPECT_EQ((FusionQuaternion{1.0f, 0.0f, -1.0f, 0.0f}).euler().pitch, -90.0f);
}

TEST(FusionQuaternionProduct, IsHamiltonProduct) {
  // i ⊗ j = k, j ⊗ i = −k
  const FusionQuaternion i{0.0f, 1.0f, 0.0f, 0.0f};
  const FusionQuaternion j{0.0f, 0.0f, 1.0f, 0.0f};
  EXPECT_EQ(i * j, (FusionQuaternion{0.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_EQ(j * i, (FusionQuaternion{0.0f, 0.0f, 0.0f, -1.0f}));
}

}  // namespace
}  // namespace ahrs
