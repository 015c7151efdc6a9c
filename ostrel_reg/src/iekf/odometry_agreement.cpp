/*
 * Counts rejected odometry samples over stretches of at least kStretch seconds of sample time. It
 * warns once when most samples of a stretch with enough samples were rejected, and it arms the
 * warning again only after such a stretch is mostly accepted. record is called once per sample and
 * returns whether it warned.
 */
#include "ostrel_reg/iekf/odometry_agreement.hpp"

#include <string_view>

#include "ostrel_core/log.hpp"

namespace ostrel_reg::iekf {

namespace {
constexpr std::string_view kTarget = "ostrel_reg::iekf";
}  // namespace

bool OdometryAgreement::record(double stamp, bool rejected) {
  // A stamp before the stretch (a new time base) starts a new one.
  if (!stretch_start_ || !(stamp >= *stretch_start_)) {
    stretch_start_ = stamp;
    samples_ = 0;
    rejected_ = 0;
  }
  ++samples_;
  if (rejected) ++rejected_;
  // Until the stretch spans kStretch, the sample is only counted.
  if (!(stamp - *stretch_start_ >= kStretch)) return false;

  const bool judged = samples_ >= kFewestSamples;
  // A strict majority is needed: 5 rejected of 10 is not mostly rejected, but 6 of 10 is.
  const bool mostly_rejected = judged && 2 * rejected_ > samples_;
  const bool warn = mostly_rejected && !warned_;
  if (warn) {
    ostrel_core::log::warn(kTarget,
                           "The wheel odometry disagrees with the motion: {} of its {} samples of the last {:.1f} s "
                           "were rejected. Check its units (m/s), that it gives the twist of the base frame in that "
                           "frame, and the base-to-lidar and lidar-to-IMU transforms",
                           rejected_, samples_, stamp - *stretch_start_);
  }
  // A stretch with too few samples leaves warned_ as it was, so it neither repeats nor re-arms the
  // warning.
  if (judged) warned_ = mostly_rejected;
  stretch_start_ = stamp;
  samples_ = 0;
  rejected_ = 0;
  return warn;
}

}  // namespace ostrel_reg::iekf
