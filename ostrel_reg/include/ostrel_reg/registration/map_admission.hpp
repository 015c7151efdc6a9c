#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <Eigen/Core>

#include "ostrel_core/point_normal.hpp"

namespace ostrel_reg::registration {

// What a scan's registration found of the map: its points, those that found a plane close
// enough, the root mean square of their distances to those planes (the last pass's), and how
// firmly the planes off the vertical hold the scan in the horizontal plane.
struct MapFit {
  std::size_t points = 0;
  std::size_t matched = 0;
  double rms = 0.0;
  // The smaller eigenvalue of the summed outer products of the horizontal parts of the normals
  // of the matched points on walls and objects (planes that do not lie flat), per matched
  // point: near 0 when they all face one way (one wall, a floor alone), a few tenths when they
  // face every way.
  double hold = 0.0;

  double share() const { return points == 0 ? 0.0 : static_cast<double>(matched) / static_cast<double>(points); }
  // `up`: the vertical (unit, world frame).
  static MapFit of(std::span<const ostrel_core::PointNormal> planes, std::size_t points, const Eigen::Vector3d& up);
};

// What a scan's registration could expect of the map, by how it came.
struct ScanSituation {
  // Seconds of the scan's span crossed without IMU readings: its points were deskewed with the
  // last known motion.
  double carried = 0.0;
  // A wide search placed it (after a stretch without scans, or while the track is lost).
  bool searched = false;
};

// Whether the map confirms a registered scan: only such a scan goes into the map, at its pose.
// A scan is judged on whether its pose is right, which its fit to what the map holds around it
// tells, not on how much of the scene the map holds.
//
// A scan registered where it is lies as close to the map's planes as the scans before it, and
// finds planes for about as large a share of the points that fall where the map has cells.
// Measured over drives through rooms, a yard, a corridor, a warehouse's shelf rows, a street at
// road speed and through doors, with turns of up to 1.2 rad/s, spinning and solid-state lidars:
// every scan of a clean drive finds at least 0.87 times the median share of the 20 confirmed
// before it, with residuals below 6.8 times theirs and below 0.066 m. A scan pulled towards a
// wrong fit (predicted a metre and more off) has residuals of 0.18 to 0.33 m, 12 to 18 times the
// scans before, and a share of 0.6 to 0.7 times theirs where the map has cells.
//
// A scan fits too little when its residuals lie above kResidualFactor times the typical ones
// and above kResidualFloor standard deviations of the map's noise (0.095 m with the default
// lidar.covariance), or when its share of planes, among all its points and among those that
// fall where the map has cells, lies below kShareFactor times the typical share. A scan
// deskewed without IMU readings lies looser on its planes (the last known motion is not the
// true one, and a scan's sweep smears by the difference): its residuals are allowed
// kCarriedResidualFactor times as much.
//
// Where most of a scan falls where the map has no cells, the scan sees new ground: it is judged
// on the points that fall where the map has cells, and those must hold it in the horizontal
// plane (kLeastHold): a floor or one wall alone fits a scan placed anywhere along it.
//
// A scan that a wide search placed claims a place the filter did not lead to, and needs more of
// the map: kFoundShareFactor of the typical share. The first kWarmUp registered scans of a map
// are confirmed as they come: the map starts with them.
class MapAdmission {
 public:
  static constexpr std::size_t kHistory = 20;
  static constexpr std::size_t kWarmUp = 10;
  static_assert(kWarmUp > 0 && kWarmUp <= kHistory, "the warm-up is counted in the scans kept");
  static constexpr double kShareFactor = 0.6;
  static constexpr double kFoundShareFactor = 0.8;
  static constexpr double kResidualFactor = 4.0;
  static constexpr double kResidualFloor = 3.0;  // standard deviations of one residual
  static constexpr double kCarriedResidualFactor = 2.5;
  static constexpr double kNewGroundShareFactor = 0.85;
  static constexpr double kLeastHold = 0.02;

  // `residual_variance`: the variance of one point-to-plane residual (lidar.covariance).
  explicit MapAdmission(double residual_variance) : residual_variance_(residual_variance) {}

  // The share and residuals of the confirmed scans before: the medians of the last kHistory.
  struct Typical {
    double share = 0.0;
    double rms = 0.0;
  };
  // None while fewer than kWarmUp scans were confirmed.
  std::optional<Typical> typical() const;

  // Why the map does not confirm a scan.
  struct Refusal {
    std::string why;
    // The scan fits the map where the map has cells, only too loosely: its pose lies near, and
    // its correction is worth more than none.
    bool near = false;
  };
  // Why the map does not confirm `fit`; nothing when it does. `covered` counts the scan's points
  // that fall where the map has cells; it is asked only when the share of all its points falls
  // short.
  std::optional<Refusal> refusal(const MapFit& fit, const ScanSituation& situation,
                                 const std::function<std::size_t()>& covered) const;
  // A confirmed scan joins those the next are measured against.
  void remember(const MapFit& fit);

 private:
  double residual_variance_;
  std::deque<MapFit> confirmed_;
};

}  // namespace ostrel_reg::registration
