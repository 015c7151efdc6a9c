#pragma once

#include <cstdint>

#include "ahrs/fusion_ahrs.hpp"
#include "ahrs/matrix.hpp"
#include "ahrs/quaternion.hpp"
#include "ahrs/settings.hpp"
#include "ahrs/vector.hpp"

namespace ahrs {

// The filter packaged for raw, time-stamped readings: sensor calibration, a slowly adapting
// gyroscope offset learnt while the sensor is still, and the step length from successive stamps.
// All arithmetic is single precision.
//
// Like the filter, every update returns false and changes nothing when a reading, the stamp
// or dt is not finite, so one bad sample poisons neither the orientation nor the offset.
class Fusion {
 public:
  // Throws ostrel_core::Error for a sample rate of 0.
  Fusion(std::uint32_t sample_rate, const AhrsSettings& settings);

  // Gyroscope in degrees per second, accelerometer in g, magnetometer in any unit; time
  // stamps in seconds. The first stamped update measures dt from 0.
  bool update(FusionVector gyroscope, FusionVector accelerometer, FusionVector magnetometer, float timestamp);
  bool update_no_mag(FusionVector gyroscope, FusionVector accelerometer, float timestamp);
  bool update_external_heading(FusionVector gyroscope, FusionVector accelerometer, float heading,
                               float timestamp);

  bool update_by_duration_seconds(FusionVector gyroscope, FusionVector accelerometer, FusionVector magnetometer,
                                  float dt);
  bool update_no_mag_by_duration_seconds(FusionVector gyroscope, FusionVector accelerometer, float dt);
  bool update_external_heading_by_duration_seconds(FusionVector gyroscope, FusionVector accelerometer,
                                                   float heading, float dt);

  // misalignment · ((uncalibrated − offset) ∘ sensitivity)
  static FusionVector inertial_calibration(FusionVector uncalibrated, const FusionMatrix& misalignment,
                                           FusionVector sensitivity, FusionVector offset);
  // soft_iron · (uncalibrated − hard_iron)
  static FusionVector magnetic_calibration(FusionVector uncalibrated, const FusionMatrix& soft_iron,
                                           FusionVector hard_iron);

  FusionEuler euler() const { return ahrs_.quaternion().euler(); }
  FusionVector earth_acc() const { return ahrs_.earth_acceleration(); }

  const FusionAhrs& ahrs() const { return ahrs_; }
  FusionVector gyroscope_offset() const { return gyroscope_offset_; }
  std::uint32_t offset_timer() const { return offset_timer_; }
  std::uint32_t offset_timeout() const { return offset_timeout_; }
  float offset_filter_coefficient() const { return offset_filter_coefficient_; }
  float last_timestamp() const { return last_timestamp_; }

 private:
  enum class Step { WithMagnetometer, NoMagnetometer, ExternalHeading };

  bool run(Step step, FusionVector gyroscope, FusionVector accelerometer, FusionVector magnetometer, float heading,
           float dt);
  bool run_stamped(Step step, FusionVector gyroscope, FusionVector accelerometer, FusionVector magnetometer,
                   float heading, float timestamp);
  // Removes the running offset and, while the sensor is still, lets it follow the rate.
  FusionVector correct_offset(FusionVector gyroscope);

  float offset_filter_coefficient_;
  std::uint32_t offset_timeout_;
  std::uint32_t offset_timer_ = 0;
  FusionVector gyroscope_offset_;
  FusionMatrix gyroscope_misalignment_;
  FusionVector gyroscope_sensitivity_{1.0f, 1.0f, 1.0f};
  FusionVector gyroscope_calibration_offset_;
  FusionMatrix accelerometer_misalignment_;
  FusionVector accelerometer_sensitivity_{1.0f, 1.0f, 1.0f};
  FusionVector accelerometer_calibration_offset_;
  FusionMatrix soft_iron_matrix_;
  FusionVector hard_iron_offset_;
  float last_timestamp_ = 0.0f;
  FusionAhrs ahrs_;
};

}  // namespace ahrs
