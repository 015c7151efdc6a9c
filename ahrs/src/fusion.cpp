/*
 * Implements the packaged filter. Every update, stamped or by duration, ends in run. run
 * calibrates the readings and drops the sample if a calibrated value, the heading or dt is not
 * finite. It then subtracts the learnt gyroscope offset and calls the FusionAhrs update that
 * matches the Step. run_stamped derives dt from the previous good stamp and moves the stamp only
 * after run succeeds. The offset adapts only after offset_timeout_ consecutive still samples.
 */
#include "ahrs/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ostrel_core/error.hpp"

namespace ahrs {
namespace {

// 2π × 0.02 Hz: the cut-off of the offset's low-pass, per sample once divided by the rate.
constexpr float kOffsetCutoffTimesTwoPi = 0.125663713f;
// A rate within this many degrees per second on every axis counts as still.
constexpr float kStillThreshold = 3.0f;
// Five seconds of still samples before the offset adapts; 64-bit so that multiplying by a 32-bit
// rate cannot wrap.
constexpr std::uint64_t kOffsetTimeoutSeconds = 5;

// Example: rate 100 gives 500 samples; rate 4e9 would give 2e10, which saturates at the largest
// uint32.
std::uint32_t offset_timeout_for(std::uint32_t sample_rate) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kOffsetTimeoutSeconds * sample_rate,
                                                            std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Example: rate 100 gives 0.01 × 0.1257 ≈ 0.00126, the fraction of the remaining rate that each
// adapting sample moves into the offset.
Fusion::Fusion(std::uint32_t sample_rate, const AhrsSettings& settings)
    : offset_filter_coefficient_((1.0f / static_cast<float>(sample_rate)) * kOffsetCutoffTimesTwoPi),
      offset_timeout_(offset_timeout_for(sample_rate)),
      ahrs_(settings) {
  // At rate 0 the coefficient is infinite and the first still sample would turn the offset
  // into NaN for good.
  if (sample_rate == 0) throw ostrel_core::Error("AHRS sample rate must be greater than 0 Hz");
}

bool Fusion::update(FusionVector gyroscope, FusionVector accelerometer, FusionVector magnetometer, float timestamp) {
  return run_stamped(Step::WithMagnetometer, gyroscope, accelerometer, magnetometer, 0.0f, timestamp);
}

bool Fusion::update_no_mag(FusionVector gyroscope, FusionVector accelerometer, float timestamp) {
  return run_stamped(Step::NoMagnetometer, gyroscope, accelerometer, FusionVector{}, 0.0f, timestamp);
}

bool Fusion::update_external_heading(FusionVector gyroscope, FusionVector accelerometer, float heading,
                                     float timestamp) {
  return run_stamped(Step::ExternalHeading, gyroscope, accelerometer, FusionVector{}, heading, timestamp);
}

// Takes dt directly and leaves last_timestamp_ untouched, so a following stamped update still
// measures from the last stamp.
bool Fusion::update_by_duration_seconds(FusionVector gyroscope, FusionVector accelerometer,
                                        FusionVector magnetometer, float dt) {
  return run(Step::WithMagnetometer, gyroscope, accelerometer, magnetometer, 0.0f, dt);
}

bool Fusion::update_no_mag_by_duration_seconds(FusionVector gyroscope, FusionVector accelerometer, float dt) {
  return run(Step::NoMagnetometer, gyroscope, accelerometer, FusionVector{}, 0.0f, dt);
}

bool Fusion::update_external_heading_by_duration_seconds(FusionVector gyroscope, FusionVector accelerometer,
                                                         float heading, float dt) {
  return run(Step::ExternalHeading, gyroscope, accelerometer, FusionVector{}, heading, dt);
}

// Offset, then per-axis scale, then matrix: (2, 0, 0) with offset (1, 0, 0), sensitivity (3, 1, 1)
// and the identity gives (3, 0, 0).
FusionVector Fusion::inertial_calibration(FusionVector uncalibrated, const FusionMatrix& misalignment,
                                          FusionVector sensitivity, FusionVector offset) {
  const FusionVector centred = uncalibrated - offset;
  return misalignment * FusionVector{centred.x * sensitivity.x, centred.y * sensitivity.y, centred.z * sensitivity.z};
}

FusionVector Fusion::magnetic_calibration(FusionVector uncalibrated, const FusionMatrix& soft_iron,
                                          FusionVector hard_iron) {
  return soft_iron * (uncalibrated - hard_iron);
}

bool Fusion::run_stamped(Step step, FusionVector gyroscope, FusionVector accelerometer, FusionVector magnetometer,
                         float heading, float timestamp) {
  // A skipped sample counts as never received: the next one measures its dt from the last
  // good stamp, so no interval is lost from the integration.
  if (!std::isfinite(timestamp)) return false;
  // The first call measures from 0, so dt equals the stamp. A difference that overflows to
  // infinity is rejected by run and the stamp stays.
  if (!run(step, gyroscope, accelerometer, magnetometer, heading, timestamp - last_timestamp_)) return false;
  last_timestamp_ = timestamp;
  return true;
}

bool Fusion::run(Step step, FusionVector gyroscope, FusionVector accelerometer, FusionVector magnetometer,
                 float heading, float dt) {
  // Calibration comes before the finiteness check, so a finite raw reading that overflows here is
  // dropped too; steps without a magnetometer get a zero magnetometer.
  const FusionVector gyroscope_calibrated = inertial_calibration(gyroscope, gyroscope_misalignment_,
                                                                 gyroscope_sensitivity_, gyroscope_calibration_offset_);
  const FusionVector accelerometer_calibrated = inertial_calibration(
      accelerometer, accelerometer_misalignment_, accelerometer_sensitivity_, accelerometer_calibration_offset_);
  const FusionVector magnetometer_calibrated = step == Step::WithMagnetometer
                                                   ? magnetic_calibration(magnetometer, soft_iron_matrix_, hard_iron_offset_)
                                                   : FusionVector{};
  // Checked before correct_offset, so a dropped sample neither touches the still timer nor moves
  // the offset.
  if (!is_finite(gyroscope_calibrated) || !is_finite(accelerometer_calibrated) ||
      !is_finite(magnetometer_calibrated) || !std::isfinite(heading) || !std::isfinite(dt)) {
    return false;
  }

  const FusionVector corrected = correct_offset(gyroscope_calibrated);
  switch (step) {
    case Step::WithMagnetometer:
      return ahrs_.update(corrected, accelerometer_calibrated, magnetometer_calibrated, dt);
    case Step::NoMagnetometer:
      return ahrs_.update_no_mag(corrected, accelerometer_calibrated, dt);
    case Step::ExternalHeading:
    // Any other value runs as an external heading.
    default:
      return ahrs_.update_external_heading(corrected, accelerometer_calibrated, heading, dt);
  }
}

// Still means every axis of the corrected rate is within 3 degrees per second. At rate 100 the
// 500th consecutive still sample fills the timer, and from the 501st on each still sample adapts
// the offset; one fast sample restarts the count. The returned rate uses the offset from before
// this sample's adaptation.
FusionVector Fusion::correct_offset(FusionVector gyroscope) {
  const FusionVector corrected = gyroscope - gyroscope_offset_;
  if (std::fabs(corrected.x) > kStillThreshold || std::fabs(corrected.y) > kStillThreshold ||
      std::fabs(corrected.z) > kStillThreshold) {
    offset_timer_ = 0;
  } else if (offset_timer_ < offset_timeout_) {
    ++offset_timer_;
  } else {
    gyroscope_offset_ = gyroscope_offset_ + corrected * offset_filter_coefficient_;
  }
  return corrected;
}

}  // namespace ahrs
