#include "ostrel_reg/registration/search_reach.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "ostrel_core/rotation.hpp"

namespace ostrel_reg::registration {

using ostrel_core::rotation::kDegree;

double search_radius(const Reach& reach) { return std::min(reach.radius, kFarthest); }

Reach joined(const Reach& a, const Reach& b) {
  return {a.radius + b.radius, std::min(a.turn + b.turn, std::numbers::pi), a.speed + b.speed};
}

// The IMU's position drifts with the square of the time (a residual bias of a few hundredths of
// a m/s², and the tilt that leaks gravity): measured at 2.3 to 3.3 m after 10 to 12 s of a
// lidar pause on the synthetic drives, with the heading hardly off. The velocity drifts by the
// bias times the time.
Reach imu_reach(double seconds) {
  return {0.5 + 0.04 * seconds * seconds, 3.0 * kDegree + 0.6 * kDegree * seconds, 0.1 + 0.08 * seconds};
}

// A vehicle that brakes, speeds up or turns otherwise than it did (1 m/s² and 1 rad/s² at the
// most, beyond the acceleration it last had) leaves the arc of its last speed and turn rate by
// half of that times the squared time.
Reach carried_reach(double seconds, double acceleration) {
  const double change = 1.0 + std::fabs(acceleration);
  return {0.5 + 0.5 * change * seconds * seconds, std::min(0.1 + 0.5 * seconds * seconds, std::numbers::pi),
          0.2 + change * seconds};
}

// Any heading, as far as its speed (and a fifth more) takes it.
Reach reachable(double seconds, double speed) {
  return {1.0 + 1.2 * speed * seconds, std::numbers::pi, 0.2 + 1.2 * speed};
}

// A wheel odometry's twist is off by a few per cent.
Reach odometry_reach(double seconds) {
  return {0.5 + 0.1 * seconds, 3.0 * kDegree + 1.0 * kDegree * seconds, 0.1 + 0.01 * seconds};
}

Reach stretch_reach(const ostrel_core::Stretch& stretch) {
  if (stretch.new_time_base) return {kFarthest, std::numbers::pi, kUnknownSpeed};
  Reach reach = imu_reach(std::max(0.0, stretch.length() - stretch.carried));
  if (stretch.carried > 0.0 && stretch.odometry) reach = joined(reach, odometry_reach(stretch.carried));
  return reach;
}

}  // namespace ostrel_reg::registration
