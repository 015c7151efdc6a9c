#pragma once

#include "ostrel_core/span_report.hpp"

// How far the estimate may lie from the truth after a stretch without scans, by what carried it
// over the stretch: where the registration of the scan after it looks, and what the covariance
// of a lost track covers.
namespace ostrel_reg::registration {

struct Reach {
  double radius = 0.0;  // m, horizontally
  double turn = 0.0;    // rad, of heading, either way
  double speed = 0.0;   // m/s, of the velocity

  friend bool operator==(const Reach&, const Reach&) = default;
};

// Never searched further than this: beyond, a scan fits too many places of a large map by
// chance, and the track is told lost instead. How far the estimate may be off is not bounded by
// it: a carry of seconds at road speed may leave it 70 m off, and a lost track says so.
inline constexpr double kFarthest = 20.0;  // m

// The radius a search looks within around a guess that may be `reach` off.
double search_radius(const Reach& reach);

// How far off the velocity may be when nothing is known of the time that went by (a new time
// base): a vehicle's speed over ground.
inline constexpr double kUnknownSpeed = 3.0;  // m/s

// Both together, within half a turn.
Reach joined(const Reach& a, const Reach& b);

// Dead reckoning with the IMU for `seconds`.
Reach imu_reach(double seconds);
// Carried at the last known speed and turn rate; `acceleration` (m/s²), the horizontal
// acceleration last known before.
Reach carried_reach(double seconds, double acceleration = 0.0);
// Wherever a vehicle at `speed` may have driven from where it stood.
Reach reachable(double seconds, double speed);
// Carried with the wheel odometry.
Reach odometry_reach(double seconds);
// After a stretch, before any carry without IMU readings (see the recovery for that); as far as
// a search looks and half a turn after a new time base.
Reach stretch_reach(const ostrel_core::Stretch& stretch);

}  // namespace ostrel_reg::registration
