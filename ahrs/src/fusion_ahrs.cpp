/*
 * Implements the filter around one path. update checks the inputs, copies the state, runs step and
 * puts the copy back if the quaternion came out non-finite; update_no_mag and
 * update_external_heading wrap it. step handles the range reset and the gain ramp. It compares the
 * accelerometer and magnetometer against the up and west directions the orientation predicts and
 * passes each comparison through rejection bookkeeping. It then integrates the corrected rate and
 * renormalises. update_settings turns settings into the thresholds step compares against.
 */
#include "ahrs/fusion_ahrs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ahrs {
namespace {

constexpr float kInitialGain = 10.0f;
constexpr float kInitialisationPeriod = 3.0f;  // seconds
constexpr float kDegreesToRadians = 0.0174532924f;
// π/360: turns degrees per second into half the rate in radians per second, as the quaternion
// derivative needs.
constexpr float kHalfDegreesToRadians = 0.00872664619f;
// A threshold no finite value exceeds; it disables the range check and rejection.
constexpr float kLargestFloat = std::numeric_limits<float>::max();

// Triggers and timeouts are signed 32-bit; a period beyond that range saturates.
std::int32_t period_as_count(std::uint32_t period) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(period, std::numeric_limits<std::int32_t>::max()));
}

// A unit reading against a half-length reference gives a cross product ½ sin θ long, so the
// threshold is (½ sin θ)². For example, 10 degrees gives (0.5 × 0.17365)² ≈ 0.0075384 and 90 gives
// 0.25, while 0 rejects nothing.
float rejection_threshold(float degrees) {
  if (degrees == 0.0f) return kLargestFloat;
  const float half_sine = 0.5f * std::sin(degrees * kDegreesToRadians);
  return half_sine * half_sine;
}

// The rotation that carries sensor onto reference, as a cross product; beyond 90 degrees of
// error the cross product shrinks again, so there it is normalised to keep pulling hard.
FusionVector feedback(FusionVector sensor, FusionVector reference) {
  // Normalised, its square is about 1, above 0.25, the largest threshold any nonzero angle yields,
  // so such a reading is rejected outside initialisation.
  if (dot(sensor, reference) < 0.0f) return normalised(cross(sensor, reference));
  return cross(sensor, reference);
}

// The rejection bookkeeping of one sensor for one step. Returns whether its feedback is
// ignored in this step. A rejected reading raises the trigger by 1, an accepted one lowers it
// by 9; once the trigger exceeds the timeout the reading is applied regardless, so a lasting
// disagreement (the orientation itself drifted) is eventually corrected.
bool track_rejection(bool accepted, std::int32_t& trigger, std::int32_t& timeout, std::uint32_t period) {
  // Widened to 64 bits so the step cannot overflow. With period 5, five rejected samples raise the
  // trigger to 5 and are ignored. The sixth raises it to 6 > 5, is applied and sets the timeout to
  // 0. After that every sample is applied until accepted ones bring the raised value to 0 or
  // below, which re-arms the timeout.
  const std::int64_t raised = std::int64_t{trigger} + (accepted ? -9 : 1);
  const std::int32_t limit = period_as_count(period);
  bool ignored = !accepted;
  if (raised > timeout) {
    timeout = 0;
    ignored = false;
  } else {
    timeout = limit;
  }
  trigger = static_cast<std::int32_t>(std::clamp<std::int64_t>(raised, 0, limit));
  return ignored;
}

}  // namespace

// update_settings runs while initialising still holds false, so it sets ramped_gain to the gain;
// the lines below then restart the ramp at 10.
FusionAhrs::FusionAhrs(const AhrsSettings& settings) {
  update_settings(settings);
  state_.quaternion = FusionQuaternion{};
  state_.accelerometer = FusionVector{};
  state_.initialising = true;
  state_.ramped_gain = kInitialGain;
  state_.angular_rate_recovery = false;
  state_.half_accelerometer_feedback = FusionVector{};
  state_.half_magnetometer_feedback = FusionVector{};
  state_.acceleration_recovery_trigger = 0;
  state_.magnetic_recovery_trigger = 0;
  state_.accelerometer_ignored = false;
  state_.magnetometer_ignored = false;
}

void FusionAhrs::update_settings(const AhrsSettings& settings) {
  state_.gain = settings.gain;
  state_.recovery_trigger_period = settings.recovery_trigger_period;
  state_.convention = settings.convention;
  // Cut to 98%: a setting of 100 resets above 98 degrees per second.
  state_.gyroscope_range = settings.gyroscope_range == 0.0f ? kLargestFloat : 0.98f * settings.gyroscope_range;
  state_.acceleration_rejection = rejection_threshold(settings.acceleration_rejection);
  state_.magnetic_rejection = rejection_threshold(settings.magnetic_rejection);
  state_.acceleration_recovery_timeout = period_as_count(settings.recovery_trigger_period);
  state_.magnetic_recovery_timeout = period_as_count(settings.recovery_trigger_period);
  if (settings.gain == 0.0f || settings.recovery_trigger_period == 0) {
    state_.acceleration_rejection = kLargestFloat;
    state_.magnetic_rejection = kLargestFloat;
  }
  // During initialisation only the slope changes: gain 0.5 gives (10 − 0.5)/3 ≈ 3.17 per second of
  // dt, reaching 0.5 after 3 s.
  if (!state_.initialising) state_.ramped_gain = state_.gain;
  state_.ramped_gain_step = (kInitialGain - state_.gain) / kInitialisationPeriod;
}

bool FusionAhrs::update(FusionVector gyroscope, FusionVector accelerometer, FusionVector magnetometer,
                        float dt) {
  if (!is_finite(gyroscope) || !is_finite(accelerometer) || !is_finite(magnetometer) || !std::isfinite(dt)) {
    return false;
  }
  // Finite readings can still overflow on the way (a huge rate times dt, a huge accelerometer
  // squared); such a step is undone as a whole.
  const AhrsState before = state_;
  step(gyroscope, accelerometer, magnetometer, dt);
  if (!is_finite(state_.quaternion)) {
    state_ = before;
    return false;
  }
  return true;
}

bool FusionAhrs::update_no_mag(FusionVector gyroscope, FusionVector accelerometer, float dt) {
  if (!update(gyroscope, accelerometer, FusionVector{}, dt)) return false;
  if (state_.initialising) {
    // Without a heading reference the yaw is arbitrary; hold it at zero until the gain settles.
    const FusionQuaternion& q = state_.quaternion;
    // Yaw in radians from the terms euler uses; multiplying on the left by the rotation of −yaw
    // about the earth's vertical removes it and keeps roll and pitch.
    const float yaw = std::atan2(q.w * q.z + q.x * q.y, 0.5f - q.y * q.y - q.z * q.z);
    const float half_yaw = 0.5f * yaw;
    state_.quaternion = FusionQuaternion{std::cos(half_yaw), 0.0f, 0.0f, -std::sin(half_yaw)} * q;
  }
  return true;
}

bool FusionAhrs::update_external_heading(FusionVector gyroscope, FusionVector accelerometer, float heading,
                                         float dt) {
  if (!std::isfinite(heading)) return false;
  const FusionQuaternion& q = state_.quaternion;
  const float roll = std::atan2(q.w * q.x + q.y * q.z, 0.5f - q.y * q.y - q.x * q.x);
  const float heading_radians = heading * kDegreesToRadians;
  const float sin_heading = std::sin(heading_radians);
  // A synthetic field for the heading at the current roll: heading 0 at roll 0 gives (1, 0, 0),
  // and heading 45 gives about (0.707, −0.707, 0).
  const FusionVector magnetometer{std::cos(heading_radians), -std::cos(roll) * sin_heading,
                                  sin_heading * std::sin(roll)};
  return update(gyroscope, accelerometer, magnetometer, dt);
}

void FusionAhrs::step(FusionVector gyroscope, FusionVector accelerometer, FusionVector magnetometer, float dt) {
  AhrsState& s = state_;
  // Stored before the range check, so a reset clears it and this step applies no accelerometer
  // feedback.
  s.accelerometer = accelerometer;

  if (std::fabs(gyroscope.x) > s.gyroscope_range || std::fabs(gyroscope.y) > s.gyroscope_range ||
      std::fabs(gyroscope.z) > s.gyroscope_range) {
    reset_keeping_orientation();
  }

  if (s.initialising) {
    // The ramp follows dt: gain 0.5 and dt 0.01 subtract about 0.0317 per step, ending
    // initialisation after about 300 steps; gain 0 ends it at once.
    s.ramped_gain -= s.ramped_gain_step * dt;
    if (s.ramped_gain < s.gain || s.gain == 0.0f) {
      s.ramped_gain = s.gain;
      s.initialising = false;
      s.angular_rate_recovery = false;
    }
  }

  const FusionVector half_gravity_direction = half_gravity();

  FusionVector applied_accelerometer_feedback;
  // A zero reading stays ignored and leaves the trigger, timeout and stored feedback unchanged.
  s.accelerometer_ignored = true;
  if (!is_zero(s.accelerometer)) {
    s.half_accelerometer_feedback = feedback(normalised(s.accelerometer), half_gravity_direction);
    const bool accepted =
        s.initialising || sum_of_squares(s.half_accelerometer_feedback) <= s.acceleration_rejection;
    s.accelerometer_ignored = track_rejection(accepted, s.acceleration_recovery_trigger,
                                              s.acceleration_recovery_timeout, s.recovery_trigger_period);
    if (!s.accelerometer_ignored) applied_accelerometer_feedback = s.half_accelerometer_feedback;
  }

  FusionVector applied_magnetometer_feedback;
  s.magnetometer_ignored = true;
  if (!is_zero(magnetometer)) {
    // half_gravity is half of up in sensor coordinates, so the cross product is the field's
    // horizontal direction turned to west, normalised so that strength and dip drop out.
    // half_magnetic predicts half of west, so the feedback turns the orientation about the
    // vertical.
    s.half_magnetometer_feedback =
        feedback(normalised(cross(half_gravity_direction, magnetometer)), half_magnetic());
    const bool accepted = s.initialising || sum_of_squares(s.half_magnetometer_feedback) <= s.magnetic_rejection;
    s.magnetometer_ignored = track_rejection(accepted, s.magnetic_recovery_trigger, s.magnetic_recovery_timeout,
                                             s.recovery_trigger_period);
    if (!s.magnetometer_ignored) applied_magnetometer_feedback = s.half_magnetometer_feedback;
  }

  // The feedback is already half-scale like this rate, so it adds directly, weighted by the ramped
  // gain.
  const FusionVector half_gyroscope = gyroscope * kHalfDegreesToRadians;
  const FusionVector adjusted =
      half_gyroscope + (applied_accelerometer_feedback + applied_magnetometer_feedback) * s.ramped_gain;

  const FusionVector v = adjusted * dt;
  FusionQuaternion& q = s.quaternion;
  // q ⊗ (0, v): one first-order step of the quaternion derivative, with the rate in the sensor
  // frame.
  const FusionQuaternion increment{-q.x * v.x - q.y * v.y - q.z * v.z, q.w * v.x + q.y * v.z - q.z * v.y,
                                   q.w * v.y - q.x * v.z + q.z * v.x, q.w * v.z + q.x * v.y - q.y * v.x};
  q = FusionQuaternion{q.w + increment.w, q.x + increment.x, q.y + increment.y, q.z + increment.z};

  const float r = fast_inverse_sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  q = FusionQuaternion{q.w * r, q.x * r, q.y * r, q.z * r};
}

// Restarts the ramp at 10 from the current orientation, with triggers at 0 and timeouts at the
// full period.
void FusionAhrs::reset_keeping_orientation() {
  AhrsState& s = state_;
  s.accelerometer = FusionVector{};
  s.initialising = true;
  s.angular_rate_recovery = true;
  s.ramped_gain = kInitialGain;
  s.half_accelerometer_feedback = FusionVector{};
  s.half_magnetometer_feedback = FusionVector{};
  s.acceleration_recovery_trigger = 0;
  s.magnetic_recovery_trigger = 0;
  s.acceleration_recovery_timeout = period_as_count(s.recovery_trigger_period);
  s.magnetic_recovery_timeout = period_as_count(s.recovery_trigger_period);
  s.magnetometer_ignored = false;
}

// Half of up in sensor coordinates, from the z row of the rotation matrix; Ned negates it because
// its z axis points down.
FusionVector FusionAhrs::half_gravity() const {
  const FusionQuaternion& q = state_.quaternion;
  switch (state_.convention) {
    case AhrsConvention::Ned:
      return {q.w * q.y - q.x * q.z, -(q.y * q.z + q.w * q.x), 0.5f - q.w * q.w - q.z * q.z};
    case AhrsConvention::Nwu:
    case AhrsConvention::Enu:
    default:
      return {q.x * q.z - q.w * q.y, q.y * q.z + q.w * q.x, q.w * q.w - 0.5f + q.z * q.z};
  }
}

// Half of west in sensor coordinates: the y row for Nwu, the negated x row (east) for Enu and the
// negated y row (east) for Ned.
FusionVector FusionAhrs::half_magnetic() const {
  const FusionQuaternion& q = state_.quaternion;
  switch (state_.convention) {
    case AhrsConvention::Enu:
      return {0.5f - q.w * q.w - q.x * q.x, q.w * q.z - q.x * q.y, -(q.x * q.z + q.w * q.y)};
    case AhrsConvention::Ned:
      return {-(q.x * q.y + q.w * q.z), 0.5f - q.w * q.w - q.y * q.y, q.w * q.x - q.y * q.z};
    case AhrsConvention::Nwu:
    default:
      return {q.x * q.y + q.w * q.z, q.w * q.w - 0.5f + q.y * q.y, q.y * q.z - q.w * q.x};
  }
}

// gravity is the earth z axis in sensor coordinates; at rest the reading points up, which is −z in
// Ned, so Ned adds it.
FusionVector FusionAhrs::linear_acceleration() const {
  const FusionQuaternion& q = state_.quaternion;
  const FusionVector gravity{2.0f * (q.x * q.z - q.w * q.y), 2.0f * (q.y * q.z + q.w * q.x),
                             2.0f * (q.w * q.w - 0.5f + q.z * q.z)};
  if (state_.convention == AhrsConvention::Ned) return state_.accelerometer + gravity;
  return state_.accelerometer - gravity;
}

// The reading in earth coordinates, less the 1 g read at rest along up: a Ned reading of (0.1,
// 0.2, −1.5) at the identity gives z −0.5.
FusionVector FusionAhrs::earth_acceleration() const {
  const FusionQuaternion& q = state_.quaternion;
  const FusionVector& a = state_.accelerometer;
  const float r00 = 2.0f * (q.w * q.w - 0.5f + q.x * q.x);
  const float r01 = 2.0f * (q.x * q.y - q.w * q.z);
  const float r02 = 2.0f * (q.x * q.z + q.w * q.y);
  const float r10 = 2.0f * (q.x * q.y + q.w * q.z);
  const float r11 = 2.0f * (q.w * q.w - 0.5f + q.y * q.y);
  const float r12 = 2.0f * (q.y * q.z - q.w * q.x);
  const float r20 = 2.0f * (q.x * q.z - q.w * q.y);
  const float r21 = 2.0f * (q.y * q.z + q.w * q.x);
  const float r22 = 2.0f * (q.w * q.w - 0.5f + q.z * q.z);
  const FusionVector earth{r00 * a.x + r01 * a.y + r02 * a.z, r10 * a.x + r11 * a.y + r12 * a.z,
                           r20 * a.x + r21 * a.y + r22 * a.z};
  if (state_.convention == AhrsConvention::Ned) return {earth.x, earth.y, earth.z + 1.0f};
  return {earth.x, earth.y, earth.z - 1.0f};
}

}  // namespace ahrs
