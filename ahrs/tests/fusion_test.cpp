/*
 * Tests the Fusion wrapper around FusionAhrs: construction from a sample rate, a gyroscope offset
 * that starts adapting only after a run of still samples, the static calibration formulas, turning
 * timestamps into dt, and rejecting NaN input. Several tests run a bare FusionAhrs beside Fusion
 * with the same corrected inputs and require exactly equal quaternions. That pins down what Fusion
 * feeds its filter and in which order.
 */
#include "ahrs/fusion.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "ostrel_core/error.hpp"

namespace ahrs {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const FusionVector kZero{};
const FusionVector kUp{0.0f, 0.0f, 1.0f};

TEST(FusionConstruction, OffsetFilterFromSampleRate) {
  const Fusion fusion(100, AhrsSettings{});
  // These expected values hold for a sample rate of 100.
  EXPECT_FLOAT_EQ(fusion.offset_filter_coefficient(), 0.0012566371f);
  EXPECT_EQ(fusion.offset_timeout(), 500u);
  EXPECT_EQ(fusion.offset_timer(), 0u);
  EXPECT_EQ(fusion.gyroscope_offset(), kZero);
  EXPECT_TRUE(fusion.ahrs().state().initialising);
  // A sample rate of 0 throws ostrel_core::Error.
  EXPECT_THROW(Fusion(0, AhrsSettings{}), ostrel_core::Error);
}

TEST(FusionOffset, FirstAdaptsOnThe501stStillSampleAt100Hz) {
  Fusion fusion(100, AhrsSettings{});
  // Exactly 3 degrees per second still counts as still.
  const FusionVector still_rate{3.0f, -1.0f, 0.5f};
  // Each of the first 500 still samples only advances the timer, and the offset stays exactly
  // zero.
  for (int i = 1; i <= 500; ++i) {
    ASSERT_TRUE(fusion.update_no_mag_by_duration_seconds(still_rate, kUp, 0.01f));
    ASSERT_EQ(fusion.gyroscope_offset(), kZero) << "sample " << i;
  }
  EXPECT_EQ(fusion.offset_timer(), 500u);
  ASSERT_TRUE(fusion.update_no_mag_by_duration_seconds(still_rate, kUp, 0.01f));
  const float k = fusion.offset_filter_coefficient();
  // The first adaptation moves the zero offset to k times the still rate on each axis, so x
  // becomes 3·k.
  EXPECT_EQ(fusion.gyroscope_offset(), (FusionVector{3.0f * k, -1.0f * k, 0.5f * k}));

  // Keeps adapting while still; one fast sample restarts the count.
  ASSERT_TRUE(fusion.update_no_mag_by_duration_seconds(still_rate, kUp, 0.01f));
  // A second still sample moves the offset further toward the rate, so x now exceeds 3·k.
  EXPECT_GT(fusion.gyroscope_offset().x, 3.0f * k);
  // 3.5 on z is above the still limit of 3, so the timer drops back to 0.
  ASSERT_TRUE(fusion.update_no_mag_by_duration_seconds(FusionVector{0.0f, 0.0f, 3.5f}, kUp, 0.01f));
  EXPECT_EQ(fusion.offset_timer(), 0u);
}

TEST(FusionOffset, CorrectedRateDrivesTheFilter) {
  // After adaptation the filter integrates the rate minus the offset; compare with a bare
  // filter fed the same corrected rates.
  Fusion fusion(100, AhrsSettings{});
  FusionAhrs reference;
  const FusionVector rate{2.0f, 0.0f, 0.0f};
  for (int i = 0; i < 700; ++i) {
    // The correction uses the offset read before this sample's update. Exact equality at sample
    // 501 therefore needs Fusion to subtract the offset it held before adapting on that same
    // sample.
    const FusionVector corrected = rate - fusion.gyroscope_offset();
    reference.update_no_mag(corrected, kUp, 0.01f);
    fusion.update_no_mag_by_duration_seconds(rate, kUp, 0.01f);
  }
  EXPECT_GT(fusion.gyroscope_offset().x, 0.0f);
  EXPECT_EQ(fusion.ahrs().quaternion(), reference.quaternion());
}

TEST(FusionCalibration, DefaultsAreIdentityAndFormulaOrder) {
  const FusionVector v{1.5f, -2.0f, 4.0f};
  // With an identity matrix, unit sensitivity and zero offsets, both calibrations return the input
  // unchanged.
  EXPECT_EQ(Fusion::inertial_calibration(v, FusionMatrix::identity(), {1.0f, 1.0f, 1.0f}, kZero), v);
  EXPECT_EQ(Fusion::magnetic_calibration(v, FusionMatrix::identity(), kZero), v);

  // The offset comes off before the sensitivity scales; the matrix applies row by row.
  const FusionMatrix swap_xy{{0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2.0f}};
  // (1.5, −2, 4) − (0.5, 1, 2) = (1, −3, 2), and scaling by (2, 3, 0.5) gives (2, −9, 1).
  // swap_xy's rows then pick y, x and 2·z, giving (−9, 2, 2).
  EXPECT_EQ(Fusion::inertial_calibration(v, swap_xy, {2.0f, 3.0f, 0.5f}, {0.5f, 1.0f, 2.0f}),
            (FusionVector{-9.0f, 2.0f, 2.0f}));
  // Magnetic calibration takes no sensitivity, so (1, −3, 2) through the same rows gives (−3, 1,
  // 4).
  EXPECT_EQ(Fusion::magnetic_calibration(v, swap_xy, {0.5f, 1.0f, 2.0f}), (FusionVector{-3.0f, 1.0f, 4.0f}));
}

TEST(FusionTimestamps, DtIsTheDifferenceOfStamps) {
  Fusion fusion(100, AhrsSettings{});
  FusionAhrs reference;
  const FusionVector rate{0.0f, 0.0f, 20.0f};
  // The first stamp measures from 0.
  ASSERT_TRUE(fusion.update_no_mag(rate, kUp, 0.5f));
  reference.update_no_mag(rate, kUp, 0.5f);
  EXPECT_EQ(fusion.ahrs().quaternion(), reference.quaternion());
  // Stamp 0.75 after 0.5 gives dt 0.25, and both filters get a zero magnetometer vector.
  ASSERT_TRUE(fusion.update(rate, kUp, kZero, 0.75f));
  reference.update(rate, kUp, kZero, 0.25f);
  EXPECT_EQ(fusion.ahrs().quaternion(), reference.quaternion());
  EXPECT_EQ(fusion.last_timestamp(), 0.75f);
  ASSERT_TRUE(fusion.update_external_heading(rate, kUp, 30.0f, 1.0f));
  reference.update_external_heading(rate, kUp, 30.0f, 0.25f);
  EXPECT_EQ(fusion.ahrs().quaternion(), reference.quaternion());

  // The accessors must match the Euler angles of the wrapped filter's quaternion and that filter's
  // earth acceleration.
  EXPECT_EQ(fusion.euler(), reference.quaternion().euler());
  EXPECT_EQ(fusion.earth_acc(), reference.earth_acceleration());
}

TEST(FusionBadReadings, NeitherOrientationNorOffsetIsPoisoned) {
  Fusion fusion(100, AhrsSettings{});
  // 600 still samples spaced 0.01 s pass the 500-sample wait, so the offset is non-zero before the
  // bad readings arrive.
  for (int i = 0; i < 600; ++i) fusion.update_no_mag(FusionVector{0.5f, 0.0f, 0.0f}, kUp, 0.01f * (i + 1));
  const FusionVector offset = fusion.gyroscope_offset();
  const std::uint32_t timer = fusion.offset_timer();
  const FusionQuaternion q = fusion.ahrs().quaternion();
  const float stamp = fusion.last_timestamp();
  ASSERT_NE(offset, kZero);

  // Each call below carries one NaN, in the gyroscope, magnetometer, heading, timestamp and
  // accelerometer in turn, and each must return false.
  EXPECT_FALSE(fusion.update_no_mag(FusionVector{kNaN, 0.0f, 0.0f}, kUp, stamp + 0.01f));
  EXPECT_FALSE(fusion.update(kZero, kUp, FusionVector{kNaN, 1.0f, 0.0f}, stamp + 0.01f));
  EXPECT_FALSE(fusion.update_external_heading(kZero, kUp, kNaN, stamp + 0.01f));
  EXPECT_FALSE(fusion.update_no_mag(kZero, kUp, kNaN));
  EXPECT_FALSE(fusion.update_no_mag_by_duration_seconds(kZero, FusionVector{0.0f, kNaN, 1.0f}, 0.01f));
  EXPECT_EQ(fusion.gyroscope_offset(), offset);
  EXPECT_EQ(fusion.offset_timer(), timer);
  EXPECT_EQ(fusion.ahrs().quaternion(), q);
  // A skipped sample counts as not received: the next dt spans from the last good stamp.
  EXPECT_EQ(fusion.last_timestamp(), stamp);
  // A normal sample 0.02 after the last good stamp is accepted again.
  EXPECT_TRUE(fusion.update_no_mag(FusionVector{0.5f, 0.0f, 0.0f}, kUp, stamp + 0.02f));
}

}  // namespace
}  // namespace ahrs
