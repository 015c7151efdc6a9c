/*
 * Checks FusionAhrs through its public updates and its state: defaults and converted settings, the
 * initialisation ramp with yaw held at zero, pure gyroscope integration, gain 0 and the range
 * reset. It also covers the rejection trigger and timeout for both sensors, the three conventions,
 * linear and earth acceleration, and the rollback of bad or overflowing steps. Most cases step at
 * 100 Hz, and some first settle at rest until the ramp has ended.
 */
#include "ahrs/fusion_ahrs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ahrs {
namespace {

constexpr float kLargest = std::numeric_limits<float>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kDt = 0.01f;
// Radians per degree, written in double precision and rounded to float.
constexpr float kDegrees = 0.017453292519943295f;

const FusionVector kZero{};
const FusionVector kUp{0.0f, 0.0f, 1.0f};

// The direction of gravity that the filter's orientation predicts, in g.
FusionVector predicted_gravity(const FusionQuaternion& q) {
  // Twice half_gravity for Nwu and Enu: the earth's up axis in sensor coordinates, which is what
  // the accelerometer reads at rest.
  return {2.0f * (q.x * q.z - q.w * q.y), 2.0f * (q.y * q.z + q.w * q.x), 2.0f * (q.w * q.w - 0.5f + q.z * q.z)};
}

// Runs at rest until the gain has ramped down.
void settle(FusionAhrs& filter, FusionVector accelerometer = kUp, FusionVector magnetometer = kZero) {
  // 320 steps of 0.01 s give 3.2 s, past the 3 s ramp.
  for (int i = 0; i < 320; ++i) filter.update(kZero, accelerometer, magnetometer, kDt);
  ASSERT_FALSE(filter.state().initialising);
}

TEST(FusionAhrsSettings, DefaultConstructionDisablesRangeAndRejection) {
  // Default settings have range 0 and period 0, so the range check and rejection are off and both
  // timeouts are 0.
  const FusionAhrs filter;
  const AhrsState& s = filter.state();
  EXPECT_EQ(s.quaternion, FusionQuaternion{});
  EXPECT_EQ(s.gain, 0.5f);
  EXPECT_EQ(s.gyroscope_range, kLargest);
  EXPECT_EQ(s.acceleration_rejection, kLargest);
  EXPECT_EQ(s.magnetic_rejection, kLargest);
  EXPECT_EQ(s.acceleration_recovery_timeout, 0);
  EXPECT_EQ(s.magnetic_recovery_timeout, 0);
  EXPECT_EQ(s.convention, AhrsConvention::Nwu);
  EXPECT_EQ(s.ramped_gain, 10.0f);
  EXPECT_FLOAT_EQ(s.ramped_gain_step, 9.5f / 3.0f);
  EXPECT_TRUE(s.initialising);
  EXPECT_FALSE(s.angular_rate_recovery);
  EXPECT_FALSE(s.accelerometer_ignored);
  EXPECT_FALSE(s.magnetometer_ignored);
}

TEST(FusionAhrsSettings, ConversionOfRangeAndRejection) {
  // Range 100 becomes 98; 10 degrees gives (0.5 sin 10°)² ≈ 0.0075384 and 20 degrees gives (0.5
  // sin 20°)² ≈ 0.0292444.
  const FusionAhrs enabled(AhrsSettings{0.5f, 100.0f, 10.0f, 20.0f, 5, AhrsConvention::Enu});
  EXPECT_FLOAT_EQ(enabled.state().gyroscope_range, 98.0f);
  EXPECT_NEAR(enabled.state().acceleration_rejection, 0.0075384f, 1e-7f);
  EXPECT_NEAR(enabled.state().magnetic_rejection, 0.0292444f, 1e-7f);
  EXPECT_EQ(enabled.state().acceleration_recovery_timeout, 5);

  // Either a zero gain or a zero recovery period switches rejection off.
  const FusionAhrs no_gain(AhrsSettings{0.0f, 0.0f, 10.0f, 10.0f, 5, AhrsConvention::Nwu});
  EXPECT_EQ(no_gain.state().acceleration_rejection, kLargest);
  EXPECT_EQ(no_gain.state().magnetic_rejection, kLargest);
  const FusionAhrs no_period(AhrsSettings{0.5f, 0.0f, 10.0f, 10.0f, 0, AhrsConvention::Nwu});
  EXPECT_EQ(no_period.state().acceleration_rejection, kLargest);

  // Outside initialisation new settings take effect on the gain at once.
  FusionAhrs filter;
  settle(filter);
  // Gain 2 outside initialisation: the ramped gain is 2 at once, and the slope is (10 − 2)/3.
  filter.update_settings(AhrsSettings{2.0f, 0.0f, 90.0f, 90.0f, 0, AhrsConvention::Nwu});
  EXPECT_EQ(filter.state().ramped_gain, 2.0f);
  EXPECT_FLOAT_EQ(filter.state().ramped_gain_step, 8.0f / 3.0f);
}

TEST(FusionAhrsInitialisation, StaticRollConvergesWithYawHeldAtZero) {
  FusionAhrs filter;
  const float roll = 30.0f * kDegrees;
  const FusionVector accelerometer{0.0f, std::sin(roll), std::cos(roll)};
  int initialising_steps = 0;
  // update_no_mag strips yaw during each initialising step, so yaw must read zero then; the roll
  // of 30 degrees converges from the accelerometer alone.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(filter.update_no_mag(kZero, accelerometer, kDt));
    if (filter.state().initialising) {
      ++initialising_steps;
      EXPECT_NEAR(filter.quaternion().euler().yaw, 0.0f, 1e-3f) << "step " << i;
    }
  }
  // 3 seconds of dt at 100 Hz.
  EXPECT_NEAR(initialising_steps, 300, 1);
  const FusionEuler euler = filter.quaternion().euler();
  EXPECT_NEAR(euler.roll, 30.0f, 0.1f);
  EXPECT_NEAR(euler.pitch, 0.0f, 0.1f);
}

TEST(FusionAhrsGyroscope, ZeroReadingsGiveNoFeedbackAndPureIntegration) {
  FusionAhrs filter;
  for (int i = 0; i < 100; ++i) {
    // Zero readings give no feedback and leave the triggers alone; 90 degrees per second for 100
    // steps of 0.01 s integrate to 90 degrees of yaw.
    ASSERT_TRUE(filter.update(FusionVector{0.0f, 0.0f, 90.0f}, kZero, kZero, kDt));
    EXPECT_TRUE(filter.state().accelerometer_ignored);
    EXPECT_TRUE(filter.state().magnetometer_ignored);
    EXPECT_EQ(filter.state().acceleration_recovery_trigger, 0);
    EXPECT_EQ(filter.state().magnetic_recovery_trigger, 0);
  }
  EXPECT_NEAR(filter.quaternion().euler().yaw, 90.0f, 0.05f);
  EXPECT_NEAR(filter.quaternion().euler().roll, 0.0f, 1e-4f);
}

TEST(FusionAhrsGyroscope, GainZeroIgnoresTheAccelerometer) {
  const AhrsSettings settings{0.0f, 0.0f, 90.0f, 90.0f, 0, AhrsConvention::Nwu};
  FusionAhrs with_accelerometer(settings);
  FusionAhrs gyroscope_only(settings);
  const FusionVector tilted{0.3f, -0.4f, 0.8f};
  // Gain 0 ends initialisation in the first step and turns rejection off, so the feedback is
  // multiplied by 0 and the quaternion equals the gyroscope-only one exactly.
  for (int i = 0; i < 200; ++i) {
    const FusionVector rate{10.0f * std::sin(0.05f * i), 5.0f, -20.0f};
    with_accelerometer.update(rate, tilted, FusionVector{0.2f, 0.5f, -0.1f}, kDt);
    gyroscope_only.update(rate, kZero, kZero, kDt);
    if (i == 0) {
      EXPECT_FALSE(with_accelerometer.state().initialising);
      EXPECT_EQ(with_accelerometer.state().ramped_gain, 0.0f);
    }
  }
  EXPECT_EQ(with_accelerometer.quaternion(), gyroscope_only.quaternion());
}

struct RangeCase {
  float range_setting;
  float rate;
  bool resets;
};

TEST(FusionAhrsGyroscope, RangeResetKeepsOrientation) {
  // Range 100 is cut to 98, so ±99 resets and 97.9 does not. With range 0, 1e30 degrees per second
  // does not reset, and dt 1e-35 keeps that rate from overflowing the quaternion.
  const RangeCase cases[] = {
      {100.0f, 99.0f, true},   {100.0f, -99.0f, true},  {100.0f, 97.9f, false},
      {0.0f, 1e30f, false},    // no range: never resets
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.rate);
    FusionAhrs filter(AhrsSettings{0.5f, c.range_setting, 90.0f, 90.0f, 0, AhrsConvention::Nwu});
    settle(filter);
    const FusionQuaternion before = filter.quaternion();
    const float dt = c.rate == 1e30f ? 1e-35f : kDt;
    ASSERT_TRUE(filter.update(FusionVector{0.0f, c.rate, 0.0f}, kUp, kZero, dt));
    const AhrsState& s = filter.state();
    EXPECT_EQ(s.initialising, c.resets);
    EXPECT_EQ(s.angular_rate_recovery, c.resets);
    if (c.resets) {
      // The reset sets the gain to 10, and the same step ramps it down once by slope × dt.
      EXPECT_FLOAT_EQ(s.ramped_gain, 10.0f - s.ramped_gain_step * kDt);
      // The stored reading was cleared by the reset, so no feedback this step.
      EXPECT_TRUE(s.accelerometer_ignored);
      EXPECT_EQ(s.accelerometer, kZero);
      // The orientation carries on from where it was: only the rate moved it.
      const float pitch_change = filter.quaternion().euler().pitch - before.euler().pitch;
      // A rotation about y with no feedback: 99 × 0.01 ≈ 0.99 degrees of pitch.
      EXPECT_NEAR(pitch_change, c.rate * kDt, 0.01f);
    } else {
      EXPECT_FALSE(s.accelerometer_ignored);
    }
  }
}

enum class Sensor { Accelerometer, Magnetometer };

class FusionAhrsRejection : public ::testing::TestWithParam<Sensor> {};

TEST_P(FusionAhrsRejection, TriggerAndTimeoutPerSample) {
  const Sensor sensor = GetParam();
  // Thresholds of 10 degrees with period 5. Readings 30 degrees off give a squared half feedback
  // of 0.0625, well above 0.0075, so each is rejected until the timeout.
  FusionAhrs filter(AhrsSettings{0.5f, 0.0f, 10.0f, 10.0f, 5, AhrsConvention::Nwu});
  const FusionVector north{1.0f, 0.0f, 0.0f};
  settle(filter, kUp, north);

  const float off = 30.0f * kDegrees;
  const FusionVector off_accelerometer{std::sin(off), 0.0f, std::cos(off)};
  const FusionVector off_magnetometer{std::cos(off), std::sin(off), 0.0f};

  const auto trigger = [&] {
    return sensor == Sensor::Accelerometer ? filter.state().acceleration_recovery_trigger
                                           : filter.state().magnetic_recovery_trigger;
  };
  const auto timeout = [&] {
    return sensor == Sensor::Accelerometer ? filter.state().acceleration_recovery_timeout
                                           : filter.state().magnetic_recovery_timeout;
  };
  const auto ignored = [&] {
    return sensor == Sensor::Accelerometer ? filter.state().accelerometer_ignored
                                           : filter.state().magnetometer_ignored;
  };

  // (ignored, trigger, timeout) after each sample 30 degrees off.
  struct Expected {
    bool ignored;
    int trigger;
    int timeout;
  };
  // The trigger climbs from 1 to 5 while the timeout stays 5. The sixth sample raises it to 6 > 5,
  // so the reading is applied, the timeout falls to 0 and the trigger is clamped at 5.
  const Expected sequence[] = {{true, 1, 5},  {true, 2, 5},  {true, 3, 5},  {true, 4, 5},  {true, 5, 5},
                               {false, 5, 0}, {false, 5, 0}, {false, 5, 0}, {false, 5, 0}, {false, 5, 0}};
  int sample = 1;
  for (const Expected& e : sequence) {
    SCOPED_TRACE(sample++);
    if (sensor == Sensor::Accelerometer) {
      filter.update(kZero, off_accelerometer, north, kDt);
    } else {
      filter.update(kZero, kUp, off_magnetometer, kDt);
    }
    EXPECT_EQ(ignored(), e.ignored);
    EXPECT_EQ(trigger(), e.trigger);
    EXPECT_EQ(timeout(), e.timeout);
  }

  // A reading that agrees with the orientation again re-arms the rejection.
  const FusionQuaternion& q = filter.quaternion();
  if (sensor == Sensor::Accelerometer) {
    // A reading equal to the prediction gives zero feedback and is accepted: 5 − 9 = −4 is not
    // above 0, so the timeout returns to 5 and the trigger clamps to 0.
    filter.update(kZero, predicted_gravity(q), north, kDt);
  } else {
    filter.update(kZero, kUp, north, kDt);
  }
  EXPECT_FALSE(ignored());
  EXPECT_EQ(trigger(), 0);
  EXPECT_EQ(timeout(), 5);
}

INSTANTIATE_TEST_SUITE_P(BothSensors, FusionAhrsRejection,
                         ::testing::Values(Sensor::Accelerometer, Sensor::Magnetometer));

struct ConventionCase {
  AhrsConvention convention;
  FusionVector accelerometer_at_rest;
  FusionVector magnetometer;
  float expected_yaw;
};

TEST(FusionAhrsConventions, SignTable) {
  // The magnetometer reads the north direction in the sensor frame.
  const ConventionCase cases[] = {
      {AhrsConvention::Nwu, {0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, -0.5f}, 0.0f},
      {AhrsConvention::Nwu, {0.0f, 0.0f, 1.0f}, {0.0f, -1.0f, -0.5f}, 90.0f},
      {AhrsConvention::Enu, {0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, -0.5f}, 0.0f},
      {AhrsConvention::Enu, {0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, -0.5f}, 90.0f},
      {AhrsConvention::Ned, {0.0f, 0.0f, -1.0f}, {1.0f, 0.0f, 0.5f}, 0.0f},
      {AhrsConvention::Ned, {0.0f, 0.0f, -1.0f}, {0.0f, 1.0f, 0.5f}, -90.0f},
  };
  // Each magnetometer reading points north with a dip, and the cross product with up removes the
  // dip, so only the horizontal direction sets yaw; Ned's at-rest reading is −z because its z
  // points down.
  for (const ConventionCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.convention));
    SCOPED_TRACE(c.expected_yaw);
    FusionAhrs filter(AhrsSettings{0.5f, 0.0f, 90.0f, 90.0f, 0, c.convention});
    // 1000 steps of 0.01 s, 10 s at rest.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(filter.update(kZero, c.accelerometer_at_rest, c.magnetometer, kDt));
    const FusionEuler euler = filter.quaternion().euler();
    EXPECT_NEAR(euler.roll, 0.0f, 0.05f);
    EXPECT_NEAR(euler.pitch, 0.0f, 0.05f);
    EXPECT_NEAR(euler.yaw, c.expected_yaw, 0.5f);
    // At rest, removing gravity leaves nothing in either frame.
    const FusionVector linear = filter.linear_acceleration();
    const FusionVector earth = filter.earth_acceleration();
    for (float v : {linear.x, linear.y, linear.z, earth.x, earth.y, earth.z}) EXPECT_NEAR(v, 0.0f, 1e-3f);
  }
}

TEST(FusionAhrsConventions, LinearAndEarthAccelerationAtIdentity) {
  // The stored reading is used as given; gravity is removed along the convention's up axis.
  struct Case {
    AhrsConvention convention;
    FusionVector reading;
    FusionVector linear;
  };
  const Case cases[] = {
      {AhrsConvention::Nwu, {0.1f, 0.2f, 1.5f}, {0.1f, 0.2f, 0.5f}},
      {AhrsConvention::Enu, {0.1f, 0.2f, 1.5f}, {0.1f, 0.2f, 0.5f}},
      {AhrsConvention::Ned, {0.1f, 0.2f, -1.5f}, {0.1f, 0.2f, -0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.convention));
    // Gain 0 keeps the orientation at the identity whatever the reading (up to the norm of
    // the approximate normalisation).
    FusionAhrs filter(AhrsSettings{0.0f, 0.0f, 90.0f, 90.0f, 0, c.convention});
    ASSERT_TRUE(filter.update(kZero, c.reading, kZero, kDt));
    const FusionQuaternion& q = filter.quaternion();
    // x, y and z stay exactly 0 because a zero rate and gain 0 add nothing; only w is scaled by
    // the approximate renormalisation.
    ASSERT_EQ(q.x, 0.0f);
    ASSERT_EQ(q.y, 0.0f);
    ASSERT_EQ(q.z, 0.0f);
    const FusionVector linear = filter.linear_acceleration();
    const FusionVector earth = filter.earth_acceleration();
    for (const FusionVector& v : {linear, earth}) {
      EXPECT_NEAR(v.x, c.linear.x, 1e-3f);
      EXPECT_NEAR(v.y, c.linear.y, 1e-3f);
      EXPECT_NEAR(v.z, c.linear.z, 1e-3f);
    }
  }
}

struct BadStep {
  const char* name;
  FusionVector gyroscope;
  FusionVector accelerometer;
  FusionVector magnetometer;
  float dt;
};

TEST(FusionAhrsBadReadings, AreSkippedWithoutTouchingTheState) {
  // The last two cases are finite but overflow inside step: 3e38 degrees per second with dt 1
  // makes the quaternion non-finite, and 1e20 squared exceeds float range, so each step is rolled
  // back.
  const BadStep steps[] = {
      {"NaN gyroscope", {kNaN, 0.0f, 0.0f}, kUp, kZero, kDt},
      {"infinite accelerometer", kZero, {0.0f, kInf, 1.0f}, kZero, kDt},
      {"NaN magnetometer", kZero, kUp, {1.0f, 0.0f, kNaN}, kDt},
      {"NaN dt", kZero, kUp, kZero, kNaN},
      {"infinite dt", kZero, kUp, kZero, kInf},
      {"rate overflowing the quaternion", {3e38f, 0.0f, 0.0f}, kUp, kZero, 1.0f},
      {"accelerometer overflowing its norm", kZero, {1e20f, 0.0f, 1e20f}, kZero, kDt},
  };
  for (const BadStep& bad : steps) {
    SCOPED_TRACE(bad.name);
    FusionAhrs filter;
    // Fifty steps with a rate first, so the state differs from the defaults.
    for (int i = 0; i < 50; ++i) filter.update(FusionVector{1.0f, 2.0f, 3.0f}, kUp, kZero, kDt);
    const AhrsState before = filter.state();

    EXPECT_FALSE(filter.update(bad.gyroscope, bad.accelerometer, bad.magnetometer, bad.dt));
    // update_no_mag replaces the magnetometer with zero, so the NaN magnetometer case would pass
    // there and is skipped.
    if (is_finite(bad.magnetometer)) {
      EXPECT_FALSE(filter.update_no_mag(bad.gyroscope, bad.accelerometer, bad.dt));
    }
    const AhrsState& after = filter.state();
    EXPECT_EQ(after.quaternion, before.quaternion);
    EXPECT_EQ(after.accelerometer, before.accelerometer);
    EXPECT_EQ(after.ramped_gain, before.ramped_gain);
    EXPECT_EQ(after.initialising, before.initialising);
    EXPECT_EQ(after.half_accelerometer_feedback, before.half_accelerometer_feedback);
    EXPECT_EQ(after.acceleration_recovery_trigger, before.acceleration_recovery_trigger);

    // The next good sample carries on normally.
    EXPECT_TRUE(filter.update(FusionVector{1.0f, 2.0f, 3.0f}, kUp, kZero, kDt));
    EXPECT_TRUE(is_finite(filter.quaternion()));
  }

  FusionAhrs filter;
  const FusionQuaternion before = filter.quaternion();
  // A NaN heading is refused before any synthetic field is built.
  EXPECT_FALSE(filter.update_external_heading(kZero, kUp, kNaN, kDt));
  EXPECT_EQ(filter.quaternion(), before);
}

TEST(FusionAhrsExternalHeading, ConvergesToTheGivenHeading) {
  FusionAhrs filter;
  // A level accelerometer and heading 45 for 10 s bring yaw to 45 degrees.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(filter.update_external_heading(kZero, kUp, 45.0f, kDt));
  EXPECT_NEAR(filter.quaternion().euler().yaw, 45.0f, 0.5f);
  EXPECT_NEAR(filter.quaternion().euler().roll, 0.0f, 0.05f);
}

}  // namespace
}  // namespace ahrs
