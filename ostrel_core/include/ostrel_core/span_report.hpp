#pragma once

#include <optional>

#include <Eigen/Core>

// What the propagation over one scan's span found, handed from the deskew to the registration
// of that scan with its frame (tovara::ProcessedCloud), so that each scan carries its own facts
// and no registration reads another scan's.
namespace ostrel_core {

// A stretch without scans that ended with a scan. The pose the filter reached over it is a guess
// whenever the IMU was silent for part of it, and a dead reckoning of seconds anyway: the
// registration of the scan after it has to look further for it than for a scan of an unbroken
// drive.
struct Stretch {
  double since = 0.0;  // the end of the last scan before it, s (on the old time base after a new one)
  double until = 0.0;  // the first point of the scan after it, s
  // Seconds of it the filter crossed without IMU readings of that time (the IMU was silent):
  // at the last known speed and turn rate, with the wheel odometry's, or, for short silences,
  // in one step with the readings on either side.
  double carried = 0.0;
  // Whether the wheel odometry carried the filter over some of those seconds.
  bool odometry = false;
  // The horizontal acceleration the filter last knew before it carried the pose (m/s²): a
  // vehicle that was speeding up or braking leaves a carry at constant speed by that much.
  double acceleration = 0.0;
  // The scan lies on a new time base: nothing is known of the time between.
  bool new_time_base = false;
  // The carry without IMU readings as a motion of the world frame (rotation about the vertical
  // and translation): in stamps, a silence of every sensor and a forward step of every clock
  // look alike, and the filter stood where this motion, undone, puts it had the carried time
  // not passed. The identity when nothing was carried.
  Eigen::Matrix3d carry_rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d carry_translation = Eigen::Vector3d::Zero();
  // The filter's whole motion from the last scan to this one's first point, with the IMU's
  // readings and without, as a motion of the world frame: in stamps, a pause of the lidar that
  // the IMU went on through and a forward step of the lidar's clock alone look alike, and after
  // such a step the scan was taken where this motion, undone, puts the filter.
  Eigen::Matrix3d drive_rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d drive_translation = Eigen::Vector3d::Zero();

  double length() const { return until - since; }
};

struct SpanReport {
  // The propagation would have left an unusable estimate and was not kept: the scan's points
  // were left as they came, and the scan must not be registered.
  bool refused = false;
  // The stretch without scans that ended with this scan.
  std::optional<Stretch> stretch{};
  // Seconds of the scan's own span that the filter crossed without IMU readings: its points
  // were deskewed with the last known motion, and lie less tightly on the map's planes than
  // those of a scan the IMU followed.
  double carried = 0.0;
};

}  // namespace ostrel_core
