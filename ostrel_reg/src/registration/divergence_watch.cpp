/*
 * Watches each scan's estimate and warns once that it diverges. It checks three things in order: a
 * speed beyond kFastestSpeed, an acceleration between scans beyond kHardestAcceleration, or at
 * least kPoorScans of the last kScansJudged scans with residuals above kResidualFactor times the
 * map's noise. The first reason found is logged together with the usual causes. observe returns
 * true only on that call, and every call after it returns false.
 */
#include "ostrel_reg/registration/divergence_watch.hpp"

#include <bit>
#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ostrel_core/log.hpp"

namespace ostrel_reg::registration {

namespace {

constexpr std::string_view kTarget = "ostrel_reg::iekf";

}  // namespace

bool DivergenceWatch::observe(double time, const Eigen::Vector3d& velocity, std::optional<double> rms,
                              double residual_variance) {
  // Said once: after that there is nothing left to watch for.
  if (warned_) return false;
  std::string why;
  const double speed = velocity.norm();
  // Written negated so that a NaN speed also counts as too fast.
  if (!(speed <= kFastestSpeed)) {
    why = fmt::format("its speed is {:.1f} m/s, beyond any vehicle ({:.0f} m/s)", speed, kFastestSpeed);
  }
  // Acceleration is measured only over at least kShortestInterval, so scans stamped close together
  // cannot divide a small velocity change by a near-zero time.
  if (last_time_ && time - *last_time_ >= kShortestInterval) {
    const double acceleration = (velocity - last_velocity_).norm() / (time - *last_time_);
    if (why.empty() && !(acceleration <= kHardestAcceleration)) {
      why = fmt::format("its velocity changed by {:.1f} m/s² between two scans, beyond any vehicle ({:.0f} m/s²)",
                        acceleration, kHardestAcceleration);
    }
  }
  // The reference moves on only after a long enough interval, so a burst of close scans is
  // measured against an older one. Time going backwards resets it.
  if (!last_time_ || time - *last_time_ >= kShortestInterval || time < *last_time_) {
    last_time_ = time;
    last_velocity_ = velocity;
  }

  const double noise = std::sqrt(residual_variance);
  // A scan without residuals, or with NaN residuals, never counts as poor.
  const bool poor = rms && *rms > kResidualFactor * noise;
  // This is a shift register of recent scans, one bit per scan and newest in bit 0; the mask drops
  // scans older than kScansJudged.
  poor_history_ = ((poor_history_ << 1) | (poor ? 1u : 0u)) & ((1u << kScansJudged) - 1u);
  if (why.empty() && std::popcount(poor_history_) >= kPoorScans) {
    why = fmt::format("the registration residuals of {} of the last {} scans lay above {:.0f} times the map's noise "
                      "of {:.3f} m (the last: {:.3f} m)",
                      std::popcount(poor_history_), kScansJudged, kResidualFactor, noise, rms.value_or(0.0));
  }

  if (why.empty()) return false;
  warned_ = true;
  ostrel_core::log::warn(kTarget,
                         "The estimate diverges: {}. The usual causes: IMU readings in other units (a gyroscope "
                         "in °/s instead of rad/s, an accelerometer in g instead of m/s²), a wrong lidar-to-IMU or "
                         "base-to-lidar transform, or IMU and lidar stamps on different time bases",
                         why);
  return true;
}

}  // namespace ostrel_reg::registration
