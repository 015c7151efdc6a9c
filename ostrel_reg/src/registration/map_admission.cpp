/*
 * Judges whether a registered scan fits the map well enough to be added. MapFit::of condenses a
 * scan's plane records into an RMS residual and a hold. MapAdmission keeps a bounded history of
 * confirmed fits, fed by remember. Once kWarmUp fits are held, typical gives the median share and
 * median RMS of that history, and refusal and the residual checks compare a new fit against them.
 * refusal calls `covered` only when the plane share falls short and the scan was not searched.
 */
#include "ostrel_reg/registration/map_admission.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Eigenvalues>
#include <fmt/format.h>

#include "ostrel_reg/registration/flat_plane.hpp"

namespace ostrel_reg::registration {

namespace {

// Takes its argument by value because nth_element reorders it.
double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  if (values.size() % 2 == 1) return *middle;
  // For an even count, after nth_element the lower middle is the largest element before `middle`:
  // {4,1,3,2} gives 3 and 2, so the median is 2.5.
  return 0.5 * (*middle + *std::max_element(values.begin(), middle));
}

}  // namespace

MapFit MapFit::of(std::span<const ostrel_core::PointNormal> planes, std::size_t points, const Eigen::Vector3d& up) {
  double sum = 0.0;
  Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
  for (const ostrel_core::PointNormal& plane : planes) {
    const double d = plane.distance();
    sum += d * d;
    const Eigen::Vector3d normal(plane.nx, plane.ny, plane.nz);
    // Flat planes such as floors cannot hold the scan horizontally, so they add nothing to the
    // spread.
    if (lies_flat(normal, up)) continue;
    // This strips the vertical part of the normal, which assumes `up` is a unit vector.
    const Eigen::Vector3d horizontal = normal - normal.dot(up) * up;
    spread += horizontal * horizontal.transpose();
  }
  // With no planes, both the RMS and the hold stay 0.
  MapFit fit{points, planes.size(), planes.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(planes.size())), 0.0};
  if (!planes.empty()) {
    // The spread's eigenvalues are those of its horizontal block and 0 along the vertical.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(spread, Eigen::EigenvaluesOnly);
    const Eigen::Vector3d values = solver.eigenvalues();  // ascending
    // The middle eigenvalue is the weaker horizontal direction, so a corridor whose walls all face
    // one way gets a small hold. It is divided by all planes, flat ones included.
    fit.hold = values[1] / static_cast<double>(planes.size());
  }
  return fit;
}

std::optional<MapAdmission::Typical> MapAdmission::typical() const {
  // During warm-up there is no typical fit, so refusal admits every scan and both residual checks
  // pass.
  if (confirmed_.size() < kWarmUp) return std::nullopt;
  std::vector<double> shares;
  std::vector<double> residuals;
  for (const MapFit& fit : confirmed_) {
    shares.push_back(fit.share());
    residuals.push_back(fit.rms);
  }
  return Typical{median(shares), median(residuals)};
}

std::optional<MapAdmission::Refusal> MapAdmission::refusal(const MapFit& fit, const ScanSituation& situation,
                                                          const std::function<std::size_t()>& covered) const {
  using Kind = Refusal::Kind;
  const std::optional<Typical> usual = typical();
  if (!usual) return std::nullopt;
  const double needed = kShareFactor * usual->share;
  // Written negated so that a NaN share counts as short.
  const bool short_of_planes = !(fit.share() >= needed);
  // A scan found by a wider search that is short of planes is refused without looking at coverage.
  if (short_of_planes && situation.searched) {
    return Refusal{Kind::Elsewhere,
                   fmt::format("{} of its {} points found a plane of the map, {:.0f} %, against {:.0f} % for the scans "
                               "before it",
                               fit.matched, fit.points, 100.0 * fit.share(), 100.0 * usual->share)};
  }
  if (short_of_planes) {
    // Among the points that fall where the map has cells, or is the rest new ground?
    const std::size_t where_mapped = covered();
    // When too few points land in map cells, the share cannot be judged. Such a scan is refused,
    // as Unjudged, only when in doubt.
    if (static_cast<double>(where_mapped) < kFewestMapped * static_cast<double>(fit.points)) {
      if (!situation.in_doubt) return std::nullopt;
      return Refusal{Kind::Unjudged, fmt::format("sees hardly anything the map holds ({} of its {} points fall where "
                                                 "it has cells)",
                                                 where_mapped, fit.points)};
    }
    // The share is recomputed over covered points only: 300 matched of 400 covered gives 75 %,
    // even if the scan has 1000 points.
    const double share = static_cast<double>(fit.matched) / static_cast<double>(where_mapped);
    if (!(share >= needed)) {
      return Refusal{Kind::Elsewhere,
                     fmt::format("{} of its {} points where the map has cells found a plane, {:.0f} %, against "
                                 "{:.0f} % of all points for the scans before it",
                                 fit.matched, where_mapped, 100.0 * share, 100.0 * usual->share)};
    }
    // A good share can still leave the scan free to slide if its planes do not pin it
    // horizontally.
    if (!(fit.hold >= kLeastHold)) {
      return Refusal{Kind::Elsewhere, fmt::format("sees new ground ({} of its {} points fall where the map has cells), "
                                                  "and the planes it found there do not hold it in place",
                                                  where_mapped, fit.points)};
    }
  }
  // Residuals are judged only for scans in doubt.
  if (!situation.in_doubt) return std::nullopt;
  // (Written so that residuals that are not a number fit too loosely; a scan without any plane
  // has no residuals to judge: its share says it all.)
  if (!(fit.rms <= residual_bound(*usual, situation.searched ? kElsewhereResidualFactor : kResidualFactor,
                                  situation.carried))) {
    return Refusal{Kind::Loose, fmt::format("its points lie {:.3f} m from the planes of the map (root mean square), "
                                            "against {:.3f} m for the scans before it",
                                            fit.rms, usual->rms)};
  }
  return std::nullopt;
}

double MapAdmission::residual_bound(const Typical& usual, double factor, double carried) const {
  const double floor = kResidualFloor * std::sqrt(residual_variance_);
  // The bound is the larger of the scaled typical RMS and a floor set by the map's noise, then
  // widened when the scan was carried. Example: factor 2 and a typical 0.02 m give 0.04 m, unless
  // the floor is higher.
  return (carried > 0.0 ? kCarriedResidualFactor : 1.0) * std::max(factor * usual.rms, floor);
}

bool MapAdmission::residuals_as_led(const MapFit& fit, double carried) const {
  const std::optional<Typical> usual = typical();
  return !usual || fit.rms <= residual_bound(*usual, kResidualFactor, carried);
}

bool MapAdmission::residuals_near(const MapFit& fit, double carried) const {
  const std::optional<Typical> usual = typical();
  return !usual || fit.rms <= residual_bound(*usual, kNearResidualFactor, carried);
}

void MapAdmission::remember(const MapFit& fit) {
  confirmed_.push_back(fit);
  // The history is bounded at kHistory fits, and the oldest is dropped first.
  if (confirmed_.size() > kHistory) confirmed_.pop_front();
}

}  // namespace ostrel_reg::registration
