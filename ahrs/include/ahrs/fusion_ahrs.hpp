#pragma once

#include <cstdint>

#include "ahrs/quaternion.hpp"
#include "ahrs/settings.hpp"
#include "ahrs/vector.hpp"

namespace ahrs {

// Everything the filter carries from one step to the next.
struct AhrsState {
  FusionQuaternion quaternion;  // sensor to earth
  float gain = 0.0f;
  float gyroscope_range = 0.0f;         // reset threshold, degrees per second
  float acceleration_rejection = 0.0f;  // threshold on the squared half feedback
  float magnetic_rejection = 0.0f;
  std::uint32_t recovery_trigger_period = 0;
  AhrsConvention convention = AhrsConvention::Nwu;
  FusionVector accelerometer;  // last reading, in g
  float ramped_gain = 0.0f;
  float ramped_gain_step = 0.0f;  // per second of dt while initialising
  FusionVector half_accelerometer_feedback;
  FusionVector half_magnetometer_feedback;
  std::int32_t acceleration_recovery_trigger = 0;
  std::int32_t acceleration_recovery_timeout = 0;
  std::int32_t magnetic_recovery_trigger = 0;
  std::int32_t magnetic_recovery_timeout = 0;
  bool initialising = false;
  bool angular_rate_recovery = false;  // set by a gyroscope range reset
  bool accelerometer_ignored = false;  // the last step applied no accelerometer feedback
  bool magnetometer_ignored = false;   // the last step applied no magnetometer feedback
};

// Attitude and heading filter in single precision: integrates the gyroscope and pulls the
// orientation towards gravity (and the magnetic field or an external heading) with a gain that
// ramps down from 10 during the first 3 seconds of accumulated dt.
//
// A step whose readings or dt are not finite, or that would leave a non-finite quaternion,
// changes nothing and returns false: one bad sample never poisons the orientation.
class FusionAhrs {
 public:
  FusionAhrs() : FusionAhrs(AhrsSettings{}) {}
  explicit FusionAhrs(const AhrsSettings& settings);

  void update_settings(const AhrsSettings& settings);

  // Gyroscope in degrees per second, accelerometer in g, magnetometer in any unit (only its
  // direction counts; all zero means none), dt in seconds.
  bool update(FusionVector gyroscope, FusionVector accelerometer, FusionVector magnetometer, float dt);
  // Without magnetometer; while initialising the heading is held at zero.
  bool update_no_mag(FusionVector gyroscope, FusionVector accelerometer, float dt);
  // Heading in degrees in place of a magnetometer.
  bool update_external_heading(FusionVector gyroscope, FusionVector accelerometer, float heading, float dt);

  const FusionQuaternion& quaternion() const { return state_.quaternion; }
  // The last accelerometer reading without gravity, in g, sensor frame.
  FusionVector linear_acceleration() const;
  // The last accelerometer reading in the earth frame without gravity, in g.
  FusionVector earth_acceleration() const;

  const AhrsState& state() const { return state_; }

 private:
  void step(FusionVector gyroscope, FusionVector accelerometer, FusionVector magnetometer, float dt);
  void reset_keeping_orientation();
  FusionVector half_gravity() const;
  FusionVector half_magnetic() const;

  AhrsState state_;
};

}  // namespace ahrs
