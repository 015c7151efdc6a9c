#pragma once

#include <optional>

#include <Eigen/Core>


namespace ostrel_reg::registration {

// Watches the registered scans for an estimate that has left what a vehicle can do, or whose
// scans no longer fit the map, and says so once, naming the usual causes. Such an estimate
// looks healthy otherwise: its covariance shrinks with every update whatever the truth.
class DivergenceWatch {
 public:
  // Faster than any vehicle that carries this system.
  static constexpr double kFastestSpeed = 100.0;  // m/s
  // A vehicle brakes or turns at 1 g at the most; a crash is past telling.
  static constexpr double kHardestAcceleration = 50.0;  // m/s², about 5 g
  // The velocity change between two registered scans closer than this says little about the
  // acceleration (the update corrects the velocity by the noise of one scan).
  static constexpr double kShortestInterval = 0.05;  // s
  // Residuals whose root mean square lies this many times above the map's noise (the standard
  // deviation of one point-to-plane residual, 3.2 cm by default) mark a scan that does not fit
  // the map. Registered drives through the synthetic scenes give 2.8 to 3.4 times the default
  // noise; an estimate driven by gyroscope readings in °/s gives 6 to 15 times it from the
  // second after the vehicle starts.
  static constexpr double kResidualFactor = 6.0;
  // Scans that do not fit: this many ...
  static constexpr int kPoorScans = 8;
  // ... of the last this many registered scans (an odd scan of a clean drive may not fit).
  static constexpr int kScansJudged = 10;

  // One registered scan: its time (s), the filter's velocity after its update (world frame,
  // m/s), the root mean square of its residuals (none when no point found a plane) and the
  // variance of one residual. Returns true when this scan made the watch warn.
  bool observe(double time, const Eigen::Vector3d& velocity, std::optional<double> residual_rms,
               double residual_variance);

 private:
  std::optional<double> last_time_;
  Eigen::Vector3d last_velocity_ = Eigen::Vector3d::Zero();
  // The verdicts on the last kScansJudged registered scans, one bit each, the latest lowest.
  unsigned poor_history_ = 0;
  bool warned_ = false;
};

}  // namespace ostrel_reg::registration
