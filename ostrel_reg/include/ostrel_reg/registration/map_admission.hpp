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
  // The filter's prediction of the scan is in doubt: a stretch without scans ended with it, the
  // track is lost, or it was carried without IMU readings.
  bool in_doubt = false;
  // A wide search placed it elsewhere than the estimate led to.
  bool searched = false;
};

// Whether the map confirms a registered scan: only such a scan goes into the map, at its pose.
// A scan is judged on whether its pose is right, which its fit to what the map holds around it
// tells, not on how much of the scene the map holds.
//
// A scan finds planes for about as large a share of its points as the scans before it, or,
// where the map does not hold all it sees (new ground, or ground the map saw only from afar),
// at least for a good part of the points that fall where the map has cells. One that finds
// less than kShareFactor times the typical share (the median of the 20 confirmed before it),
// among all its points and among those that fall where the map has cells, or whose planes there
// do not hold it in the horizontal plane (kLeastHold: a floor or one wall alone fits a scan
// placed anywhere along it), sees a scene the map does not hold: it fits elsewhere. A scan that
// sees hardly anything the map holds (less than kFewestMapped of its points fall where the map
// has cells) sees new ground: nothing contradicts it.
//
// Where the filter's prediction is in doubt (after a stretch without scans, while the track is
// lost, or deskewed without IMU readings) a registration may have been pulled towards a wrong
// fit, which its residuals tell apart. Measured over 1111 scans after pauses, silences and
// overlaps of 1.5 to 12 s on nine drives (a room, a yard, a tour, a warehouse's rack rows, a
// street at 15 m/s, through a gate and a door, a lidar that sees 90° ahead), each at four
// moments: a scan registered where the estimate led lies within 11 times the typical residuals
// when its pose is right (within 30 cm of a clean run), a scan placed elsewhere by a search
// within 6.7 times; wrong places (more than a metre off) lie at 3.7 to 25 times, and fit only
// where the map is sparse. So a scan in doubt fits too loosely when its residuals lie above
// kResidualFactor times the typical ones (kElsewhereResidualFactor for a place a search found
// elsewhere) and above kResidualFloor standard deviations of the map's noise;
// kCarriedResidualFactor times that for a scan deskewed without IMU readings, which lies looser
// on its planes (the last known motion is not the true one, and its sweep smears by the
// difference). With these bounds none of the wrong places those searches found was confirmed
// on its own.
//
// The first kWarmUp registered scans of a map are confirmed as they come: the map starts with
// them.
class MapAdmission {
 public:
  static constexpr std::size_t kHistory = 20;
  static constexpr std::size_t kWarmUp = 10;
  static_assert(kWarmUp > 0 && kWarmUp <= kHistory, "the warm-up is counted in the scans kept");
  static constexpr double kShareFactor = 0.4;
  static constexpr double kFewestMapped = 0.1;
  static constexpr double kResidualFactor = 8.0;
  static constexpr double kElsewhereResidualFactor = 4.0;
  static constexpr double kNearResidualFactor = 16.0;
  static constexpr double kResidualFloor = 1.0;  // standard deviations of one residual
  static constexpr double kCarriedResidualFactor = 2.5;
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
    enum class Kind {
      // It fits where the map has cells, looser than a scan where it is: its pose lies near, or
      // a registration from a doubtful prediction was pulled towards a wrong fit.
      Loose,
      // It fits too little where the map has cells: another scene, or another place.
      Elsewhere,
      // The map holds too little of what it sees to tell where it is (new ground).
      Unjudged,
    };
    Kind kind = Kind::Elsewhere;
    std::string why;
  };
  // Why the map does not confirm `fit`; nothing when it does. `covered` counts the scan's points
  // that fall where the map has cells; it is asked only when the share of all its points falls
  // short of a scan the estimate led to.
  std::optional<Refusal> refusal(const MapFit& fit, const ScanSituation& situation,
                                 const std::function<std::size_t()>& covered) const;
  // Whether `fit`'s residuals lie within what a scan in doubt that the estimate led to may have
  // (kResidualFactor): a place a search found elsewhere that lies as close to its planes is
  // confirmed when the scan before was placed alike.
  bool residuals_as_led(const MapFit& fit, double carried) const;
  // Whether `fit`'s residuals lie within what a registration pulled towards a wrong fit rarely
  // reaches (kNearResidualFactor): the scans of a right pose on ground the map saw only from
  // afar lie within 11 times the typical residuals, half the wrong fits beyond 9 and a quarter
  // beyond 18 times them. A lost track keeps the correction of such a scan.
  bool residuals_near(const MapFit& fit, double carried) const;
  // A confirmed scan joins those the next are measured against.
  void remember(const MapFit& fit);

 private:
  // The largest root mean square residual a scan may have: `factor` times the typical, at least
  // kResidualFloor standard deviations of the noise, kCarriedResidualFactor times that when
  // `carried`.
  double residual_bound(const Typical& usual, double factor, double carried) const;

  double residual_variance_;
  std::deque<MapFit> confirmed_;
};

}  // namespace ostrel_reg::registration
