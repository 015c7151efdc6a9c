#include "ostrel_reg/registration/map_admission.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace ostrel_reg::registration {

namespace {

double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  if (values.size() % 2 == 1) return *middle;
  return 0.5 * (*middle + *std::max_element(values.begin(), middle));
}

}  // namespace

MapFit MapFit::of(std::span<const ostrel_core::PointNormal> planes, std::size_t points) {
  double sum = 0.0;
  for (const ostrel_core::PointNormal& plane : planes) {
    const double d = plane.intensity;
    sum += d * d;
  }
  return {points, planes.size(), planes.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(planes.size()))};
}

std::optional<MapAdmission::Typical> MapAdmission::typical() const {
  if (confirmed_.size() < kWarmUp) return std::nullopt;
  std::vector<double> shares;
  std::vector<double> residuals;
  for (const MapFit& fit : confirmed_) {
    shares.push_back(fit.share());
    residuals.push_back(fit.rms);
  }
  return Typical{median(shares), median(residuals)};
}

std::optional<std::string> MapAdmission::too_little(const MapFit& fit, double share_factor) const {
  const std::optional<Typical> usual = typical();
  if (!usual) return std::nullopt;
  // (A scan without any plane has no residuals to judge: its share says it all.)
  if (!(fit.share() >= share_factor * usual->share)) {
    return fmt::format("{} of its {} points found a plane of the map, {:.0f} %, against {:.0f} % for the scans before it",
                       fit.matched, fit.points, 100.0 * fit.share(), 100.0 * usual->share);
  }
  const double floor = kResidualFloor * std::sqrt(residual_variance_);
  // (Written so that residuals that are not a number fit too little.)
  if (!(fit.rms <= kResidualFactor * usual->rms || fit.rms <= floor)) {
    return fmt::format("its points lie {:.3f} m from the planes of the map (root mean square), against {:.3f} m for the "
                       "scans before it",
                       fit.rms, usual->rms);
  }
  return std::nullopt;
}

void MapAdmission::remember(const MapFit& fit) {
  confirmed_.push_back(fit);
  if (confirmed_.size() > kHistory) confirmed_.pop_front();
}

}  // namespace ostrel_reg::registration
