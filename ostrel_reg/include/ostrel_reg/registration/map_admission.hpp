#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "ostrel_core/point_normal.hpp"

namespace ostrel_reg::registration {

// What a scan's registration found of the map: its points, those that found a plane close
// enough, and the root mean square of their distances to those planes (the last pass's).
struct MapFit {
  std::size_t points = 0;
  std::size_t matched = 0;
  double rms = 0.0;

  double share() const { return points == 0 ? 0.0 : static_cast<double>(matched) / static_cast<double>(points); }
  static MapFit of(std::span<const ostrel_core::PointNormal> planes, std::size_t points);
};

// Whether the map confirms a registered scan: only such a scan goes into the map, at its pose.
//
// A scan registered where it is finds about the share of the map the scans before it found,
// and lies as close to its planes. Measured over drives through a room, an open yard and a
// corridor, with turns of up to 1.2 rad/s, a spinning and a solid-state lidar: every scan's
// share stays above 0.87 times the median of the 20 confirmed before it, and its residuals
// below 6.8 times theirs and below 0.066 m (the highest while the map starts and the vehicle
// sets off). A scan predicted a metre and more off (after seconds without scans, or on a jump
// of the estimate) and pulled towards a wrong fit has residuals of 0.18 to 0.33 m, 12 to 18
// times the scans before it, and often a share of 0.6 to 0.7 times theirs. So a scan fits too
// little when its share lies below kShareFactor times the typical one, or its residuals above
// kResidualFactor times the typical ones and above kResidualFloor standard deviations of the
// map's noise (0.095 m with the default lidar.covariance). The first kWarmUp registered scans
// of a map are confirmed as they come: the map starts with them.
//
// A scan that a wide search placed (after a stretch without scans, or while the track is lost)
// claims a place the filter did not lead to, and needs more of the map: kFoundShareFactor of the
// typical share. Placed right, such scans found 0.94 to 1.0 times the share of the scans before
// the stretch; a scene the map does not hold (a room tilted away) found a place with 0.67.
class MapAdmission {
 public:
  static constexpr std::size_t kHistory = 20;
  static constexpr std::size_t kWarmUp = 10;
  static_assert(kWarmUp > 0 && kWarmUp <= kHistory, "the warm-up is counted in the scans kept");
  static constexpr double kShareFactor = 0.6;
  static constexpr double kFoundShareFactor = 0.8;
  static constexpr double kResidualFactor = 4.0;
  static constexpr double kResidualFloor = 3.0;  // standard deviations of one residual

  // `residual_variance`: the variance of one point-to-plane residual (lidar.covariance).
  explicit MapAdmission(double residual_variance) : residual_variance_(residual_variance) {}

  // The share and residuals of the confirmed scans before: the medians of the last kHistory.
  struct Typical {
    double share = 0.0;
    double rms = 0.0;
  };
  // None while fewer than kWarmUp scans were confirmed.
  std::optional<Typical> typical() const;

  // Why the map does not confirm `fit` with at least `share_factor` of the typical share, in
  // words; nothing when it does.
  std::optional<std::string> too_little(const MapFit& fit, double share_factor = kShareFactor) const;
  // A confirmed scan joins those the next are measured against.
  void remember(const MapFit& fit);

 private:
  double residual_variance_;
  std::deque<MapFit> confirmed_;
};

}  // namespace ostrel_reg::registration
