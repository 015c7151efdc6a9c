#pragma once

#include <cstddef>
#include <optional>

namespace ostrel_reg::iekf {

// Watches the verdicts of the odometry gate over stretches of the stream. A sample now and then
// that disagrees with the motion is a glitch; a stream whose samples are mostly rejected for
// seconds speaks of a wrong unit, frame or extrinsic, and earns one warning saying so. The
// warning comes again only after a stretch in which most samples were accepted.
class OdometryAgreement {
 public:
  // Seconds of stream judged together.
  static constexpr double kStretch = 3.0;
  // Fewer samples than this in a stretch are too few to speak of the stream.
  static constexpr std::size_t kFewestSamples = 10;

  // The verdict on the sample stamped `stamp` (seconds). Returns true when this sample closes a
  // stretch that earns the warning (it has then been logged).
  bool record(double stamp, bool rejected);

 private:
  std::optional<double> stretch_start_;
  std::size_t samples_ = 0;
  std::size_t rejected_ = 0;
  bool warned_ = false;
};

}  // namespace ostrel_reg::iekf
